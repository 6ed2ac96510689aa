// The followed files of one volume against a real directory tree, in random
// runs: two users write, rename, delete and make again files and directories
// whose names collide in their readings (root's "p/sub" beside the other
// user's "p\sub"), while a collector lists each epoch's events as NSS
// records them, at any point behind the users, and two workers open the
// requests it queues, also between a rename and its listing. Once the users
// stop and the pipeline is quiet, every file written is to have been checked
// after its last write, as the very file it is, or named as not scanned.
//
// No NSS takes part: the events are those NSS would list, written by the
// test as each step is done, and the modifier lookup (given to VolumeFiles)
// answers as NSS does, with FileGoneError where nothing stands.
//
// A run is a list of steps that a generator draws from a seed, looking at
// the tree as it is; replayed, a step that cannot be done any more is
// skipped, so that a failing run is shortened to the fewest steps that still
// fail, and printed with what each of them did. Each seed runs in both forms
// of the names NSS lists. QX_RANDOM_SEED gives the first seed (alone unless
// QX_RANDOM_ROUNDS gives how many follow it).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include "base/qx_beneath.h"
#include "base/qx_descriptor.h"
#include "base/support/log_capture.h"
#include "nss/daemon/file_events.h"
#include "nss/daemon/gone_files.h"
#include "nss/daemon/modifier.h"
#include "nss/daemon/volume_files.h"
#include "nss/policy/check_request.h"
#include "nss/policy/quarantine_files.h"
#include "nss/policy/request_origin.h"
#include "nss/policy/scanned_file.h"
#include "policy/support/nss_standin.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace nss {
namespace {

using test_support::NssNameForm;

// How many steps a run has, how many seeds run by default (from 1), and the
// most passes the pipeline gets to become quiet once the users stop.
constexpr size_t kSteps = 160;
constexpr uint64_t kDefaultSeeds = 30;
constexpr int kSettlingPasses = 12;
// The most replays spent shortening a failing run.
constexpr size_t kShorteningReplays = 4000;

// The names the users work with, beneath the volume. Root works below "p"
// and "q"; the other user below "r" and below "p\sub" and "q\sub", which
// NSS lists as it lists root's "p/sub" and "q/sub". Below each top directory
// without a backslash, the names of kSubdirectories; in every directory, the
// files of kLeaves; and two files whose own name holds a backslash, each a
// reading of root's "p/sub/f".
const char* const kTops[] = {"p", "q", "p\\sub", "q\\sub", "r"};
const char* const kSubdirectories[] = {"sub", "s2"};
const char* const kLeaves[] = {"f", "g"};
const char* const kBackslashFiles[] = {"p/sub\\f", "p\\sub\\f"};

// Whose a name is: root's below "p" and "q", the other user's elsewhere.
std::string Owner(const std::string& relative) {
  const std::string top = relative.substr(0, relative.find('/'));
  return top == "p" || top == "q" ? "root" : "user";
}

std::vector<std::string> CandidateDirectories() {
  std::vector<std::string> names;
  for (const std::string top : kTops) {
    names.push_back(top);
    if (top.find('\\') != std::string::npos) continue;
    for (const char* sub : kSubdirectories) names.push_back(top + "/" + sub);
  }
  return names;
}

std::vector<std::string> CandidateFiles() {
  std::vector<std::string> names(std::begin(kBackslashFiles), std::end(kBackslashFiles));
  for (const std::string& directory : CandidateDirectories()) {
    for (const char* leaf : kLeaves) names.push_back(directory + "/" + leaf);
  }
  return names;
}

struct Step {
  enum class Kind {
    kWrite, kMakeDirectory, kRenameDirectory, kDeleteFile, kDeleteDirectory, kCollect, kWork
  };
  Kind kind = Kind::kCollect;
  std::string path;   // beneath the volume, '/' between components
  std::string to;     // where a rename puts the directory
  size_t number = 0;  // the bytes a write leaves, or the worker that works
};

Step Writes(const std::string& path, size_t bytes) { return Step{Step::Kind::kWrite, path, "", bytes}; }
Step Makes(const std::string& path) { return Step{Step::Kind::kMakeDirectory, path, "", 0}; }
Step Renames(const std::string& from, const std::string& to) {
  return Step{Step::Kind::kRenameDirectory, from, to, 0};
}
Step Deletes(const std::string& path) { return Step{Step::Kind::kDeleteFile, path, "", 0}; }
Step DeletesDirectory(const std::string& path) { return Step{Step::Kind::kDeleteDirectory, path, "", 0}; }
Step Collects() { return Step{Step::Kind::kCollect, "", "", 0}; }
Step Works(size_t worker) { return Step{Step::Kind::kWork, "", "", worker}; }

std::string Text(const Step& step) {
  switch (step.kind) {
    case Step::Kind::kWrite:
      return Owner(step.path) + " writes " + step.path + " (" + std::to_string(step.number) + " bytes)";
    case Step::Kind::kMakeDirectory:
      return Owner(step.path) + " makes " + step.path + "/";
    case Step::Kind::kRenameDirectory:
      return Owner(step.path) + " renames " + step.path + "/ to " + step.to + "/";
    case Step::Kind::kDeleteFile:
      return Owner(step.path) + " deletes " + step.path;
    case Step::Kind::kDeleteDirectory:
      return Owner(step.path) + " deletes " + step.path + "/";
    case Step::Kind::kCollect:
      return "collect";
    case Step::Kind::kWork:
      return "work " + std::to_string(step.number);
  }
  return std::string();
}

// A "file" element as NSS lists it: `directory` for a directory's event,
// and after the action a rename's new name or a change's size.
std::string FileEventXml(const std::string& name, bool directory, int action, const std::string& after = "") {
  return "<file><name>" + name + "</name>" + (directory ? "<directory/>" : "") + "<action>" +
         std::to_string(action) + "</action>" + after + "</file>";
}

bool Below(const std::string& name, const std::string& directory) {
  return name.compare(0, directory.size() + 1, directory + "/") == 0;
}

// One volume: its tree, the epochs of its events, its VolumeFiles driven as
// NssVolume drives it, a queue that merges as CheckQueue::Push does, and two
// workers. It records what was written, checked and named of each file, and
// what each step did.
class Volume {
 public:
  explicit Volume(NssNameForm form)
      : m_form(form),
        m_path(MadeDirectory(m_scratch / "VOL")),
        m_files(m_path, VolumeFiles::kFollowedFiles, "VOL",
                [this](const std::string& path) { return Modifier(path); }),
        m_volume_fd(std::make_shared<const base::Descriptor>(base::OpenBaseDirectory(m_path))) {}

  // Does the step; false (and nothing happens) when it cannot be done.
  bool Apply(const Step& step) {
    m_step_text = "#" + std::to_string(m_step++) + " " + Text(step);
    bool done = true;
    switch (step.kind) {
      case Step::Kind::kWrite:
        done = Write(step.path, step.number);
        break;
      case Step::Kind::kMakeDirectory:
        done = ::mkdir(Path(step.path).c_str(), 0755) == 0;
        if (done) m_epoch.push_back(FileEventXml(Name(step.path), true, 0));
        break;
      case Step::Kind::kRenameDirectory:
        done = IsDirectory(step.path) && ::rename(Path(step.path).c_str(), Path(step.to).c_str()) == 0;
        if (done) {
          m_epoch.push_back(
              FileEventXml(Name(step.path), true, 5, "<newName>" + Name(step.to) + "</newName>"));
        }
        break;
      case Step::Kind::kDeleteFile:
        done = IsFile(step.path) && ::unlink(Path(step.path).c_str()) == 0;
        if (done) m_epoch.push_back(FileEventXml(Name(step.path), false, 2));
        break;
      case Step::Kind::kDeleteDirectory:
        done = ::rmdir(Path(step.path).c_str()) == 0;
        if (done) m_epoch.push_back(FileEventXml(Name(step.path), true, 2));
        break;
      case Step::Kind::kCollect:
        Collect();
        break;
      case Step::Kind::kWork:
        Work(step.number % kWorkers);
        break;
    }
    if (done && step.kind != Step::Kind::kCollect && step.kind != Step::Kind::kWork) Trace("");
    ReadLog();
    return done;
  }

  // The users have stopped: the collector finishes its pass and the workers
  // their requests, then passes list what is left and a worker takes all
  // that is queued, until three passes in a row hand nothing on: a request
  // missed by its worker is queued again by the pass after the next one,
  // and a file is forgotten, with its line, by a pass that begins after its
  // last request ended. False when that does not come.
  bool Settle() {
    m_step_text = "# the users have stopped";
    Trace("");
    while (m_collecting) Collect();
    for (size_t worker = 0; worker < kWorkers; ++worker) {
      while (m_workers[worker].request) Work(worker);
    }
    int quiet = 0;
    for (int pass = 0; pass < kSettlingPasses && quiet < 3; ++pass) {
      const uint64_t handed = m_handed;
      do {
        Collect();
      } while (m_collecting);
      while (!m_queue.empty() || m_workers[0].request) Work(0);
      quiet = m_handed == handed ? quiet + 1 : 0;
      ReadLog();
    }
    return quiet == 3;
  }

  // The oracle: each regular file on the volume was checked after its last
  // write, as the file it is, or named as not scanned since then; else a
  // line that says which and why.
  std::vector<std::string> Unchecked() const {
    std::vector<std::string> unchecked;
    std::vector<std::string> directories;
    std::vector<std::string> files;
    Walk(&directories, &files);
    for (const std::string& file : files) {
      struct stat status;
      if (::lstat(Path(file).c_str(), &status) != 0) continue;
      const auto found = m_records.find(Key(status));
      if (found == m_records.end()) {
        unchecked.push_back(file + ": nobody wrote it");
        continue;
      }
      const Record& record = found->second;
      if (record.checked == record.written || record.named == record.written) continue;
      unchecked.push_back(file + ": written last by step #" + std::to_string(record.written_at) + ", " +
                          (record.checked == 0 ? std::string("never checked")
                                               : std::string("checked only before that write")) +
                          (record.named == 0 ? std::string() : ", named as not scanned before it"));
    }
    return unchecked;
  }

  // The directories and regular files on the volume, beneath it.
  void Walk(std::vector<std::string>* directories, std::vector<std::string>* files) const {
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
      const std::string at = pending.back();
      pending.pop_back();
      const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir((m_path + "/" + at).c_str()), ::closedir);
      if (!entries) continue;
      while (const dirent* entry = ::readdir(entries.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string relative = at.empty() ? name : at + "/" + name;
        struct stat status;
        if (::lstat(Path(relative).c_str(), &status) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
          directories->push_back(relative);
          pending.push_back(relative);
        } else if (S_ISREG(status.st_mode)) {
          files->push_back(relative);
        }
      }
    }
    std::sort(directories->begin(), directories->end());
    std::sort(files->begin(), files->end());
  }

  bool IsDirectory(const std::string& relative) const {
    struct stat status;
    return ::lstat(Path(relative).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  }
  bool IsFile(const std::string& relative) const {
    struct stat status;
    return ::lstat(Path(relative).c_str(), &status) == 0 && S_ISREG(status.st_mode);
  }
  bool Exists(const std::string& relative) const {
    struct stat status;
    return ::lstat(Path(relative).c_str(), &status) == 0;
  }

  const std::vector<std::string>& Trace() const { return m_trace; }

 private:
  static constexpr size_t kWorkers = 2;

  // What the run did to one file (device and inode). The writes are
  // numbered, and a check or a line counts for the write the file held
  // then: an identity would not do, as the kernel keeps modification times
  // coarsely and two writes of one size may leave the same.
  struct Record {
    uint64_t written = 0;
    size_t written_at = 0;  // the step
    std::string writer;
    uint64_t checked = 0;
    uint64_t named = 0;
  };
  typedef std::pair<dev_t, ino_t> FileKey;
  static FileKey Key(const struct stat& status) { return FileKey(status.st_dev, status.st_ino); }

  struct Worker {
    request_t request;
    uint64_t seen = 0;  // the write the file it opened holds
  };

  static std::string MadeDirectory(const std::string& path) {
    EXPECT_EQ(0, ::mkdir(path.c_str(), 0755)) << path;
    return path;
  }
  std::string Path(const std::string& relative) const { return m_path + "/" + relative; }
  std::string Relative(const std::string& path) const { return path.substr(m_path.size() + 1); }
  std::string Name(const std::string& relative) const { return test_support::NssEventName(relative, m_form); }

  void Trace(const std::string& what) {
    m_trace.push_back(what.empty() ? m_step_text : m_step_text + ": " + what);
  }

  bool Write(const std::string& relative, size_t size) {
    const base::Descriptor file(
        ::open(Path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    struct stat status;
    if (!file.IsValid()) return false;
    const std::string data(size, static_cast<char>('a' + m_writes % 26));
    if (::write(file.Get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        ::fstat(file.Get(), &status) != 0) {
      ADD_FAILURE() << "cannot write " << relative;
      return false;
    }
    Record& record = m_records[Key(status)];
    record.written = ++m_writes;
    record.written_at = m_step - 1;
    record.writer = Owner(relative);
    m_epoch.push_back(FileEventXml(Name(relative), false, 1, "<size>" + std::to_string(size) + "</size>"));
    return true;
  }

  // The modifier lookup as NSS answers it: the user who last wrote the
  // file, and FileGoneError where nothing stands.
  std::string Modifier(const std::string& path) const {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) throw FileGoneError("no such file: " + path);
      return std::string();
    }
    const auto found = m_records.find(Key(status));
    return found == m_records.end() ? std::string() : found->second.writer;
  }

  // One step of the collector: a pass begins (its epoch closed, the listing's
  // renames and deletions taken), or one event of its listing is handled,
  // or the listing ends and the pass follows up the moved files.
  void Collect() {
    const VolumeFiles::FileHandler handler = [this](const std::string& path, uint64_t size,
                                                    const std::string& modifier,
                                                    const std::shared_ptr<RequestOrigin>& origin) {
      Queue(path, size, modifier, origin);
    };
    if (!m_collecting) {
      m_collecting = true;
      m_listing = "<listFileEvents>";
      for (const std::string& event : m_epoch) m_listing += event;
      m_listing += "</listFileEvents>";
      m_epoch.clear();
      Trace("pass " + std::to_string(++m_passes) + " lists " + m_listing);
      m_document.clear();
      m_document.parse<0>(&m_listing[0]);
      const rapidxml::xml_node<>* list = m_document.first_node("listFileEvents");
      m_files.BeginPass();
      m_files.BeginListing(list);
      m_next = list->first_node("file");
      return;
    }
    if (m_next != nullptr) {
      const rapidxml::xml_node<>* file = m_next;
      m_next = m_next->next_sibling("file");
      FileEvent event;
      try {
        if (!ReadFileEvent(file, &event)) {
          Trace("an event without a check");
          return;
        }
        Trace("checks " + event.name);
        m_files.Check(file, event.name, event.size, handler);
      } catch (const std::exception& e) {
        Trace(std::string("the check fails: ") + e.what());
      }
      return;
    }
    m_files.EndListing();
    Trace("follows up");
    const auto report = [this](const std::exception& e) {
      Trace(std::string("the follow-up fails: ") + e.what());
    };
    m_files.FollowUp(true, handler, report, [] { return false; });
    m_collecting = false;
  }

  // The collector's handler, with CollectService's filter (no size limit:
  // an empty file is skipped unless the file there now has data) and
  // CheckQueue::Push's merge into a request waiting at the path that still
  // names its file.
  void Queue(const std::string& path, uint64_t size, const std::string& modifier,
             const std::shared_ptr<RequestOrigin>& origin) {
    ++m_handed;
    request_t request(new CheckRequest(path, size, modifier), CheckRequest::deleter());
    request->m_origin = origin;
    if (size == 0) {
      struct stat status;
      if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
        Trace("skips the empty " + Relative(path));
        return;
      }
      request->m_size = static_cast<uint64_t>(status.st_size);
    }
    const auto [waiting, added] = m_waiting.emplace(path, request.get());
    if (!added) {
      CheckRequest& queued = *waiting->second;
      if ((!queued.m_origin || queued.m_origin->CurrentPath(queued) == path) &&
          (!queued.m_origin || !origin || queued.m_origin->FollowedKey() == origin->FollowedKey())) {
        queued.m_size = request->m_size;
        queued.m_modifier = modifier;
        if (queued.m_origin && origin) queued.m_origin = origin;
        Trace("merges " + Relative(path) + " into the waiting request");
        return;
      }
      waiting->second = request.get();
    }
    m_queue.push_back(request);
    Trace("queues " + Relative(path));
  }

  // One step of a worker: it takes the next request and asks where to open
  // it; or it opens it there (beneath the volume, no link followed), a miss
  // handed back or over as the threads pool does; or its check ends.
  void Work(size_t index) {
    Worker& worker = m_workers[index];
    if (!worker.request) {
      if (m_queue.empty()) return;
      worker.request = m_queue.front();
      m_queue.pop_front();
      const auto indexed = m_waiting.find(worker.request->m_filename);
      if (indexed != m_waiting.end() && indexed->second == worker.request.get()) m_waiting.erase(indexed);
      if (worker.request->m_origin) {
        worker.request->m_filename = worker.request->m_origin->PathToOpen(*worker.request);
      }
      Trace("takes " + Relative(worker.request->m_filename));
      return;
    }
    const request_t request = worker.request;
    if (!request->m_file) {
      try {
        request->m_file = std::make_shared<const ScannedFile>(
            request->m_filename, UserFile(m_volume_fd, Relative(request->m_filename)));
        const auto found = m_records.find(Key(request->m_file->OpenedStatus()));
        worker.seen = found == m_records.end() ? 0 : found->second.written;
        Trace("opens " + Relative(request->m_filename) + " (write " + std::to_string(worker.seen) + ")");
        if (TakenBackAsAnother(request)) {
          Trace("finds another file at " + Relative(request->m_filename) + ", taken back");
          worker.request.reset();
        }
      } catch (const std::exception& e) {
        worker.request.reset();
        if (TakenBackIfMissed(request)) {
          Trace("misses " + Relative(request->m_filename) + ", taken back");
        } else {
          HandOverIfGone(request);
          Trace("fails: " + std::string(e.what()));
        }
      }
      return;
    }
    if (request->m_origin) request->m_origin->FileChecked(request);
    Record& record = m_records[Key(request->m_file->OpenedStatus())];
    record.checked = std::max(record.checked, worker.seen);
    Trace("has checked " + Relative(request->m_filename));
    worker.request.reset();
  }

  // The lines the daemon wrote since the last look: a file named as not
  // scanned counts as named for the write it holds then.
  void ReadLog() {
    for (const char* level : {"ERROR", "WARN", "DEBUG"}) {
      for (const std::string& line : test_support::PolicyLogMessages(m_log, level)) {
        const bool not_scanned = line.find(" - not scanned: ") != std::string::npos;
        if (!not_scanned && std::string(level) == "DEBUG") continue;
        Trace(std::string(level) + " " + line);
        const size_t end = line.find("] size=");
        if (!not_scanned || line[0] != '[' || end == std::string::npos) continue;
        struct stat status;
        if (::lstat(line.substr(1, end - 1).c_str(), &status) != 0) continue;
        const auto found = m_records.find(Key(status));
        if (found != m_records.end()) found->second.named = found->second.written;
      }
    }
    m_log.Clear();
  }

  const NssNameForm m_form;
  test_support::SyslogCapture m_log;
  test_support::ScratchDir m_scratch;
  const std::string m_path;
  VolumeFiles m_files;
  const std::shared_ptr<const base::Descriptor> m_volume_fd;

  std::vector<std::string> m_epoch;  // the events of the epoch open now
  bool m_collecting = false;
  std::string m_listing;  // parsed in place while its pass lasts
  rapidxml::xml_document<> m_document;
  const rapidxml::xml_node<>* m_next = nullptr;
  int m_passes = 0;
  uint64_t m_handed = 0;

  std::deque<request_t> m_queue;
  std::map<std::string, CheckRequest*> m_waiting;
  Worker m_workers[kWorkers];

  std::map<FileKey, Record> m_records;
  uint64_t m_writes = 0;
  size_t m_step = 0;
  std::string m_step_text;
  std::vector<std::string> m_trace;
};

// The generator: the next step, drawn from what the tree holds now. A user
// writes or deletes a file or makes or deletes a directory among their
// names, or renames one of their directories to another of their names
// (back where it was, often; onto an empty one, which it replaces); the
// collector or a worker takes a step.
class Generator {
 public:
  explicit Generator(uint64_t seed) : m_random(seed) {}

  Step Draw(const Volume& volume) {
    std::vector<std::string> directories;
    std::vector<std::string> files;
    volume.Walk(&directories, &files);
    const auto holds_nothing = [&](const std::string& directory) {
      for (const std::string& name : directories) {
        if (Below(name, directory)) return false;
      }
      for (const std::string& name : files) {
        if (Below(name, directory)) return false;
      }
      return true;
    };
    const auto may_make = [&volume](const std::string& name) {
      const size_t slash = name.rfind('/');
      return !volume.Exists(name) &&
             (slash == std::string::npos || volume.IsDirectory(name.substr(0, slash)));
    };
    for (;;) {
      const uint64_t draw = m_random() % 100;
      if (draw < 24) return Collects();
      if (draw < 44) return Works(m_random() % 2);
      if (draw < 64) {
        std::vector<std::string> writable = files;
        for (const std::string& name : CandidateFiles()) {
          if (may_make(name)) writable.push_back(name);
        }
        if (writable.empty()) continue;
        // Drawn one after the other: the order of a call's arguments is unspecified.
        const std::string path = Pick(writable);
        return Writes(path, 1 + m_random() % 48);
      }
      if (draw < 72) {
        std::vector<std::string> makeable;
        for (const std::string& name : CandidateDirectories()) {
          if (may_make(name)) makeable.push_back(name);
        }
        if (makeable.empty()) continue;
        return Makes(Pick(makeable));
      }
      if (draw < 88) {
        if (directories.empty()) continue;
        if (m_renamed && m_random() % 3 == 0 && volume.IsDirectory(m_last_rename.to) &&
            !volume.Exists(m_last_rename.path)) {
          return Renamed(m_last_rename.to, m_last_rename.path);
        }
        const std::string from = Pick(directories);
        std::vector<std::string> targets;
        for (const std::string& name : CandidateDirectories()) {
          if (Owner(name) != Owner(from) || name == from || Below(name, from)) continue;
          if (may_make(name) || (volume.IsDirectory(name) && holds_nothing(name))) targets.push_back(name);
        }
        if (targets.empty()) continue;
        return Renamed(from, Pick(targets));
      }
      if (draw < 95) {
        if (files.empty()) continue;
        return Deletes(Pick(files));
      }
      std::vector<std::string> empty;
      for (const std::string& name : directories) {
        if (holds_nothing(name)) empty.push_back(name);
      }
      if (empty.empty()) continue;
      return DeletesDirectory(Pick(empty));
    }
  }

 private:
  const std::string& Pick(const std::vector<std::string>& names) { return names[m_random() % names.size()]; }
  Step Renamed(const std::string& from, const std::string& to) {
    m_last_rename = Renames(from, to);
    m_renamed = true;
    return m_last_rename;
  }

  std::mt19937_64 m_random;
  bool m_renamed = false;
  Step m_last_rename;
};

// What a run left: the oracle's lines (a pipeline that never became quiet
// is one), and what each step did.
struct Outcome {
  std::vector<std::string> unchecked;
  std::vector<std::string> trace;
};

Outcome Settled(Volume& volume) {
  Outcome outcome;
  if (!volume.Settle()) outcome.unchecked.push_back("the pipeline never became quiet");
  for (std::string& line : volume.Unchecked()) outcome.unchecked.push_back(std::move(line));
  outcome.trace = volume.Trace();
  return outcome;
}

Outcome Replay(const std::vector<Step>& steps, NssNameForm form) {
  Volume volume(form);
  for (const Step& step : steps) volume.Apply(step);
  return Settled(volume);
}

// The fewest steps, as far as leaving out runs of them finds, that still
// fail: runs of halving length, then single steps until none can go; within
// a bounded number of replays.
std::vector<Step> Shortened(std::vector<Step> steps, NssNameForm form) {
  size_t replays = 0;
  size_t chunk = std::max<size_t>(steps.size() / 2, 1);
  for (bool shorter_found = true; replays < kShorteningReplays && (chunk > 1 || shorter_found);) {
    shorter_found = false;
    for (size_t at = 0; at < steps.size() && replays < kShorteningReplays; ++replays) {
      std::vector<Step> shorter(steps.begin(), steps.begin() + at);
      shorter.insert(shorter.end(), steps.begin() + std::min(at + chunk, steps.size()), steps.end());
      if (!Replay(shorter, form).unchecked.empty()) {
        steps = std::move(shorter);
        shorter_found = true;
      } else {
        at += chunk;
      }
    }
    chunk = std::max<size_t>(chunk / 2, 1);
  }
  return steps;
}

// A run that is to leave nothing unchecked; else what its steps did.
void ExpectAllChecked(const char* fault, const std::vector<Step>& steps, NssNameForm form) {
  const Outcome outcome = Replay(steps, form);
  if (outcome.unchecked.empty()) return;
  std::ostringstream text;
  text << fault << ": unchecked:\n";
  for (const std::string& line : outcome.unchecked) text << "  " << line << "\n";
  text << "what the steps did:\n";
  for (const std::string& line : outcome.trace) text << "  " << line << "\n";
  ADD_FAILURE() << text.str();
}

uint64_t EnvironmentNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// A run of `seed` in `form`. On failure, its unchecked files and, when
// `shorten`, the shortest failing run found with what each of its steps did.
void RunSeed(uint64_t seed, NssNameForm form, bool shorten) {
  const std::string form_name = form == NssNameForm::kSlash ? "slash" : "backslash";
  SCOPED_TRACE("QX_RANDOM_SEED=" + std::to_string(seed) + " in the " + form_name + " form");
  Generator generator(seed);
  std::vector<Step> steps;
  Outcome outcome;
  {
    Volume volume(form);
    while (steps.size() < kSteps) {
      const Step step = generator.Draw(volume);
      if (volume.Apply(step)) steps.push_back(step);
    }
    outcome = Settled(volume);
  }
  if (outcome.unchecked.empty()) return;
  std::ostringstream text;
  text << "unchecked after the run of " << steps.size() << " steps:\n";
  for (const std::string& line : outcome.unchecked) text << "  " << line << "\n";
  if (shorten) {
    const std::vector<Step> shortened = Shortened(steps, form);
    const Outcome shortest = Replay(shortened, form);
    text << "shortened to " << shortened.size() << " steps:\n";
    for (const Step& step : shortened) text << "  " << Text(step) << "\n";
    text << "which leave unchecked:\n";
    for (const std::string& line : shortest.unchecked) text << "  " << line << "\n";
    text << "what they did:\n";
    for (const std::string& line : shortest.trace) text << "  " << line << "\n";
  }
  ADD_FAILURE() << text.str();
}

// By default a bounded set of seeds, each run shortened when it fails;
// QX_RANDOM_ROUNDS runs as many as it says, unshortened, to find the
// failing ones, and QX_RANDOM_SEED alone reproduces one.
TEST(FollowedFilesRandomTest, EveryFileWrittenEndsCheckedAfterItsLastWriteOrNamed) {
  const bool chosen = std::getenv("QX_RANDOM_SEED") != nullptr;
  const bool many = std::getenv("QX_RANDOM_ROUNDS") != nullptr;
  const uint64_t first = EnvironmentNumber("QX_RANDOM_SEED", 1);
  const uint64_t rounds = EnvironmentNumber("QX_RANDOM_ROUNDS", chosen ? 1 : kDefaultSeeds);
  for (uint64_t seed = first; seed < first + rounds; ++seed) {
    for (const NssNameForm form : {NssNameForm::kBackslash, NssNameForm::kSlash}) RunSeed(seed, form, !many);
  }
}

// The shortest runs found that left a file unchecked, one for each fault of
// the followed files mended.
TEST(FollowedFilesRandomTest, TheShortestRunsOfTheFaultsFoundLeaveNothingUnchecked) {
  const struct {
    const char* fault;
    NssNameForm form;
    std::vector<Step> steps;
  } cases[] = {
      {"a node left behind below the node it stands for names nothing (Names)", NssNameForm::kBackslash,
       {Makes("p"), Writes("p/sub\\f", 6), Makes("p/sub"), Renames("p/sub", "q"), Renames("p", "q/s2")}},
      {"one rename moves a node and, through a node left behind, a node below it, into itself",
       NssNameForm::kBackslash,
       {Makes("q"), Makes("p"), Makes("q/s2"), Writes("q/s2/f", 3), Renames("q", "p/s2"), Renames("p", "q"),
        Renames("q/s2", "p")}},
      {"the follow-up does not look where a rename of the same listing left a node behind",
       NssNameForm::kBackslash,
       {Makes("r"), Writes("r/g", 17), Makes("p"), Collects(), Renames("r", "p\\sub"), Renames("p", "q")}},
      {"a node moved back onto the node it left behind forgets the backslash below it", NssNameForm::kSlash,
       {Makes("q\\sub"), Writes("q\\sub/f", 35), Makes("q"), Renames("q", "p"), Makes("r"), Renames("p", "q"),
        Renames("q", "p"), Renames("q\\sub", "r/s2")}},
      {"a merge keeps the separator of the node merged into, not a backslash of the other",
       NssNameForm::kSlash,
       {Makes("q"), Renames("q", "p"), Writes("p/sub\\f", 17), Renames("p", "q"), Writes("q/f", 15),
        Makes("r"), Renames("r", "p\\sub"), Writes("p\\sub/g", 17), Renames("p\\sub", "r"),
        Renames("q", "p"), Renames("r", "q\\sub"), Renames("p", "q")}},
      {"the follow-up walks a link from a node left behind once, whatever the name it was reached by",
       NssNameForm::kBackslash,
       {Makes("q"), Renames("q", "p"), Makes("p\\sub"), Writes("p/sub\\f", 24), Makes("r"),
        Renames("p\\sub", "r/s2"), Makes("q"), Renames("p", "q/s2"), Collects(), Renames("q", "p")}},
      {"a plain move out of a directory that a node left behind stands for", NssNameForm::kSlash,
       {Makes("q\\sub"), Writes("q\\sub/f", 15), Makes("q"), Renames("q", "p"), Makes("p/sub"),
        Renames("p/sub", "q"), Renames("q\\sub", "p\\sub")}},
      {"a way round to a node left behind below the one it stands for gives that node's place alone",
       NssNameForm::kBackslash,
       {Makes("q\\sub"), Makes("q"), Writes("q/g", 2), Makes("p"), Renames("q", "p/s2"), Renames("p/s2", "p/sub"),
        Writes("p/sub/sub\\f", 28), Renames("p", "q"), Renames("q\\sub", "p\\sub")}},
      {"a request held back by an uncertain rename stays where it was made, not where sure renames took it since",
       NssNameForm::kBackslash,
       {Makes("p"), Renames("p", "q"), Makes("p"), Collects(), Collects(), Makes("q\\sub"), Collects(), Collects(),
        Renames("p", "q/sub"), Collects(), Collects(), Makes("p"), Collects(), Collects(), Writes("q/sub/g", 13),
        Collects(), Collects(), Collects(), Collects(), Renames("q", "p/s2"), Collects(), Collects(),
        Renames("q\\sub", "p\\sub")}},
      {"a rename that reaches another user's directory through nodes left behind moves its waiting request surely "
       "because the name's own place is empty",
       NssNameForm::kBackslash,
       {Makes("r"), Makes("q\\sub"), Renames("q\\sub", "r/sub"), Makes("q"), Makes("p"), Makes("p/s2"),
        Writes("p/s2/f", 31), Renames("p", "q/s2"), Writes("r/sub/f", 20), Renames("r", "p\\sub"),
        Renames("p\\sub", "r"), Makes("p"), Renames("q/s2", "p/sub"), Collects(), Renames("p/sub", "q/sub")}},
      {"one rename that reaches nested nodes through nodes left behind folds them into one another",
       NssNameForm::kBackslash,
       {Makes("q"), Writes("q/g", 45), Renames("q", "p"), Makes("q"), Makes("p/s2"), Writes("p/s2/g", 19),
        Renames("p", "q/s2"), Makes("p"), Renames("q", "p/sub"), Makes("q"), Renames("p", "q/s2"),
        Renames("q/s2", "p")}},
      {"a node moved uncertainly onto another is merged with it, and its waiting request stays at the other's place",
       NssNameForm::kBackslash,
       {Makes("r"), Makes("q\\sub"), Renames("q\\sub", "r/sub"), Makes("q"), Makes("p"), Makes("p/s2"),
        Writes("p/s2/f", 31), Renames("p", "q/s2"), Writes("r/sub/f", 20), Renames("r", "p\\sub"),
        Renames("p\\sub", "r"), Makes("p"), Renames("q/s2", "p/sub"), Collects(), Renames("p/sub", "q/sub"),
        Makes("p/sub")}},
      {"a request missed and queued again is taken for one that moves with its file where it does not",
       NssNameForm::kBackslash,
       {Makes("p"), Writes("p/f", 42), Collects(), Collects(), Renames("p", "q"), Makes("q/sub"),
        Writes("q/sub/f", 6), Renames("q", "p"), Collects(), Makes("q"), Collects(), Collects(), Works(1), Works(1),
        Renames("p/sub", "q")}},
      {"a node merged at the target of a rename of this round is not marked moved above its new place",
       NssNameForm::kBackslash,
       {Makes("p\\sub"), Writes("p\\sub/g", 45), Makes("q"), Makes("p"), Collects(), Makes("r"),
        Renames("p\\sub", "r/s2"), Renames("r", "p\\sub"), Renames("p", "q/sub")}},
      {"a moved file that no check reached is not looked for where a node left behind says it may have stayed",
       NssNameForm::kSlash,
       {Makes("p"), Makes("p\\sub"), Writes("p\\sub/f", 47), Renames("p", "q"), Makes("p"), Renames("q", "p/sub"),
        Writes("p/sub\\f", 12), Makes("q"), Renames("p\\sub", "q\\sub"), Collects(), Renames("p", "q/sub"), Makes("p"),
        Renames("q/sub/sub", "p/sub")}},
      {"of the nodes one rename merged, the one left behind for another is taken for the waiting request's",
       NssNameForm::kSlash,
       {Makes("q\\sub"), Renames("q\\sub", "p\\sub"), Writes("p\\sub/f", 33), Makes("p"), Makes("q"), Makes("p/s2"),
        Writes("p/s2/g", 13), Renames("q", "p/sub"), Collects(), Collects(), Collects(), Renames("p", "q"),
        Renames("q/sub", "p"), Makes("p/s2"), Writes("p/s2/f", 20), Collects(), Collects(), Collects(), Collects(),
        Collects(), Collects(), Collects(), Collects(), Collects(), Writes("q/s2/g", 29), Collects(), Collects(),
        Collects(), Collects(), Collects(), Renames("p/s2", "p/sub"), Makes("p/s2")}},
      {"a file's names through many nodes left behind crowd out, under the bound, its name through two",
       NssNameForm::kBackslash,
       {Makes("q\\sub"), Writes("q\\sub/g", 40), Renames("q\\sub", "p\\sub"), Makes("q"), Makes("p"), Makes("p/sub"),
        Renames("q", "p/sub/sub"), Renames("p", "q"), Renames("q", "p"), Renames("p/sub/sub", "q"),
        Renames("q", "p/sub/sub"), Makes("q"), Renames("p", "q/sub"), Renames("q/sub", "p"), Renames("q", "p/s2"),
        Renames("p/sub/sub", "q"), Renames("q", "p/sub/sub"), Renames("p/sub/sub", "q")}},
      {"a missed request dropped because another request, at another reading, was handed on leaves the other "
       "places of its file unlooked at",
       NssNameForm::kSlash,
       {Makes("r"), Makes("q\\sub"), Renames("r", "p\\sub"), Writes("p\\sub\\f", 4), Renames("p\\sub", "r"),
        Makes("p"), Makes("p/sub"), Makes("p/s2"), Renames("p", "q"), Makes("r/s2"), Writes("r/s2/f", 46),
        Renames("q/s2", "p"), Renames("p", "q/s2"), Writes("q/sub/f", 1), Collects(), Renames("q\\sub", "p\\sub"),
        Renames("p\\sub", "q\\sub"), Renames("q/sub", "p"), Writes("p\\sub\\f", 2), Renames("q/s2", "p/s2"),
        Renames("p/s2", "q/s2"), Renames("q/s2", "p/s2"), Makes("p/sub"), Renames("p/sub", "q/s2")}},
      {"the follow-up does not look where a rename left a node behind for one that stands for a node moved in the "
       "same round",
       NssNameForm::kSlash,
       {Makes("q\\sub"), Makes("q"), Renames("q\\sub", "r"), Writes("r/f", 41), Collects(), Renames("r", "q\\sub"),
        Renames("q", "p"), Makes("q"), Renames("q", "p/sub")}},
      {"a node moved back onto the node an uncertain rename left behind forgets where it stood before that rename",
       NssNameForm::kSlash,
       {Makes("p"), Makes("q"), Writes("q/g", 21), Makes("p\\sub"), Collects(), Makes("r"), Collects(), Collects(),
        Collects(), Renames("q", "p/sub"), Renames("p\\sub", "r/sub"), Renames("r/sub", "q\\sub"), Makes("q"),
        Renames("q\\sub", "r/s2"), Renames("r/s2", "p\\sub"), Writes("q/g", 8), Collects(), Collects(), Collects(),
        Renames("p\\sub", "r/sub")}},
      {"a merge makes one of two nodes left for one node a level apart, and the file lies a way round deeper",
       NssNameForm::kBackslash,
       {Makes("p"), Writes("p/sub\\f", 36), Makes("p\\sub"), Renames("p", "q"), Makes("p"), Renames("p\\sub", "r"),
        Renames("r", "p\\sub"), Renames("q", "p/sub"), Makes("q"), Renames("p", "q/s2"), Renames("p\\sub", "q\\sub"),
        Renames("q/s2", "q/sub")}},
      {"a file listed under the name of another listed before it is there only past the first 32 of its names",
       NssNameForm::kBackslash,
       {Makes("q\\sub"), Makes("p"), Makes("p/sub"), Renames("q\\sub", "p\\sub"), Writes("p/sub/f", 10),
        Renames("p", "q"), Makes("p"), Renames("q/sub", "q/s2"), Writes("p/sub\\f", 39), Renames("p", "q/sub"),
        Renames("q/s2", "p"), Renames("q", "p/sub"), Makes("r"), Makes("q"), Renames("p", "q/s2"),
        Renames("q", "p"), Renames("p\\sub", "r/sub"), Makes("p/sub"), Renames("p/sub", "q"),
        Renames("p", "q/sub")}},
      {"a user's file that root's renames of one listing took away is there only past the first 32 of its names",
       NssNameForm::kSlash,
       {Makes("q\\sub"), Makes("p"), Writes("q\\sub/g", 43), Makes("p/sub"), Renames("q\\sub", "p\\sub"),
        Renames("p", "q"), Makes("p"), Renames("q/sub", "q/s2"), Renames("q", "p/s2"), Makes("q"),
        Renames("p/s2", "q/sub"), Renames("p", "q/s2"), Renames("q", "p"), Renames("p/sub", "q"),
        Renames("p", "q/sub")}},
      {"a name reached through several nodes left behind is kept once for each, and the copies crowd out, under "
       "the bound, the names through the nodes left behind after them",
       NssNameForm::kSlash,
       {Makes("p"), Renames("p", "q"), Makes("q\\sub"), Writes("q\\sub/g", 23), Makes("q/s2"),
        Renames("q\\sub", "p\\sub"), Renames("q/s2", "p"), Renames("q", "p/s2"), Renames("p", "q"), Makes("q/sub"),
        Makes("r"), Makes("r/s2"), Renames("q/s2", "p"), Renames("q/sub", "q/s2"), Renames("r", "q\\sub"),
        Makes("p/sub"), Writes("q\\sub/f", 23), Renames("q\\sub/s2", "r"), Renames("q\\sub", "r/sub"),
        Renames("q", "p/s2"), Renames("r", "q\\sub"), Renames("p/s2", "q"), Makes("q/sub"), Renames("p/sub", "p/s2"),
        Renames("q/sub", "q/s2")}},
      {"a change of another file at the path merges into a request that a rename then takes away",
       NssNameForm::kBackslash,
       {Makes("q"), Renames("q", "p"), Makes("p/sub"), Writes("p/sub/f", 7), Collects(), Renames("p", "q"),
        Makes("p"), Renames("q", "p/s2"), Makes("q"), Writes("q/f", 38), Renames("q", "p/sub"),
        Renames("p/s2/sub", "q"), Renames("q", "p/s2/sub"), Collects(), Collects(), Collects(), Collects(),
        Collects(), Collects(), Renames("p/s2/sub", "q")}},
      {"a waiting request moves, through a way round, to where another user's file stands, and opens that one "
       "in its file's stead",
       NssNameForm::kBackslash,
       {Makes("q"), Makes("r"), Collects(), Collects(), Makes("r/sub"), Collects(), Collects(), Writes("r/f", 27),
        Collects(), Collects(), Makes("p"), Writes("q/f", 38), Renames("r", "p\\sub"), Renames("p\\sub", "r"),
        Renames("q", "p/sub"), Writes("r/sub/f", 3), Collects(), Collects(), Makes("p\\sub"), Collects(),
        Renames("p\\sub", "r/s2"), Renames("r/s2", "q\\sub"), Renames("q\\sub", "r/s2")}},
  };
  for (const auto& c : cases) {
    ExpectAllChecked(c.fault, c.steps, c.form);
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex

