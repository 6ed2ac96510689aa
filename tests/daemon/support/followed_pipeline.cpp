// FollowedPipeline: a volume's tree and epochs, the collector's passes, the
// queue, the workers, a reload and the stop, and the oracle.
#include "daemon/support/followed_pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/qx_beneath.h"
#include "base/qx_log.h"
#include "framework/threads_pool.h"
#include "nss/daemon/collect_service.h"
#include "nss/daemon/file_events.h"
#include "nss/daemon/gone_files.h"
#include "nss/daemon/modifier.h"
#include "nss/policy/paths.h"
#include "nss/policy/request_origin.h"
#include "nss/policy/scanned_file.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace test_support {

using nss::CheckRequest;
using nss::request_t;

namespace {

// Root works below these, the other user below the rest but "s", where
// each owns the directories they make.
const char* const kRootTops[] = {"p", "q"};
// "p\\sub" and "q\\sub" are directory names that hold a backslash, which NSS reads as p/sub and
// q/sub.
const char* const kTops[] = {"p", "q", "p\\sub", "q\\sub", "r", "x"};
// Created with mode 01777 in the constructor; who owns a directory below it comes from m_makers.
const char* const kSharedTop = "s";
const char* const kSharedDirectories[] = {"s/d", "s/e"};
const char* const kSubdirectories[] = {"sub", "s2"};
const char* const kLeaves[] = {"f", "g"};
// Two files whose own name holds a backslash, each a reading of root's
// "p/sub/f".
const char* const kBackslashFiles[] = {"p/sub\\f", "p\\sub\\f"};
// The user's directory the scans leave out (NSS/ExcludedPaths).
const char kExcluded[] = "x";
// What an infected write puts in a file; the verdict looks for it.
const char kVirus[] = "VIRUS";

// The collector's filter, which the test applies as the collectors do.
class Filter : public nss::CollectService {
 public:
  using nss::CollectService::PassesFilter;
};

// A "file" element as NSS lists it: `directory` for a directory's event,
// and after the action a rename's new name or a change's size.
std::string FileEventXml(const std::string& name, bool directory, int action, const std::string& after = "") {
  return "<file><name>" + name + "</name>" + (directory ? "<directory/>" : "") + "<action>" +
         std::to_string(action) + "</action>" + after + "</file>";
}

// Top("p/sub/f") is "p"; a name without a slash is its own top.
std::string Top(const std::string& relative) { return relative.substr(0, relative.find('/')); }

// A name as NSS reads it, every backslash a separator: the names that one
// NSS name may denote read alike.
std::string Readings(std::string relative) {
  // For example, "p\\sub/f" and "p/sub\\f" both read as "p/sub/f".
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return relative;
}

// The paths in brackets in a line after its first.
std::vector<std::string> OtherBracketedPaths(const std::string& line) {
  std::vector<std::string> paths;
  const size_t first = line.find('[');
  if (first == std::string::npos) return paths;
  // For "[a] x [b] y [c]" this gives {"b", "c"}; a bracket left open ends the search.
  for (size_t at = line.find('[', first + 1); at != std::string::npos; at = line.find('[', at + 1)) {
    const size_t end = line.find(']', at);
    if (end == std::string::npos) break;
    paths.push_back(line.substr(at + 1, end - at - 1));
  }
  return paths;
}

// The path in a line "[<path>] size=...", or empty.
std::string BracketedPath(const std::string& line) {
  const size_t at = line.find('[');
  // The "] size=" is searched only from the '[', so one that comes earlier is never taken.
  const size_t end = line.find("] size=", at == std::string::npos ? 0 : at);
  if (at == std::string::npos || end == std::string::npos) return std::string();
  return line.substr(at + 1, end - at - 1);
}

}  // namespace

// The number field serves as the byte count here, as the worker index for Works and as the stop
// stage for Stops.
PipelineStep Writes(const std::string& path, size_t bytes) {
  return PipelineStep{PipelineStep::Kind::kWrite, path, "", bytes, ""};
}
PipelineStep WritesInfected(const std::string& path, size_t bytes) {
  return PipelineStep{PipelineStep::Kind::kWriteInfected, path, "", bytes, ""};
}
PipelineStep Makes(const std::string& path, const std::string& who) {
  return PipelineStep{PipelineStep::Kind::kMakeDirectory, path, "", 0, who};
}
PipelineStep Renames(const std::string& from, const std::string& to) {
  return PipelineStep{PipelineStep::Kind::kRenameDirectory, from, to, 0, ""};
}
PipelineStep Deletes(const std::string& path) { return PipelineStep{PipelineStep::Kind::kDeleteFile, path, "", 0, ""}; }
PipelineStep DeletesDirectory(const std::string& path) {
  return PipelineStep{PipelineStep::Kind::kDeleteDirectory, path, "", 0, ""};
}
PipelineStep Collects() { return PipelineStep{PipelineStep::Kind::kCollect, "", "", 0, ""}; }
PipelineStep Works(size_t worker) { return PipelineStep{PipelineStep::Kind::kWork, "", "", worker, ""}; }
PipelineStep Reloads() { return PipelineStep{PipelineStep::Kind::kReload, "", "", 0, ""}; }
PipelineStep Stops(size_t stage) { return PipelineStep{PipelineStep::Kind::kStop, "", "", stage, ""}; }

std::string Text(const PipelineStep& step) {
  switch (step.kind) {
    case PipelineStep::Kind::kWrite:
      return "writes " + step.path + " (" + std::to_string(step.number) + " bytes)";
    case PipelineStep::Kind::kWriteInfected:
      return "writes an infected " + step.path + " (" + std::to_string(step.number) + " bytes)";
    case PipelineStep::Kind::kMakeDirectory:
      return (step.who.empty() ? std::string() : step.who + " ") + "makes " + step.path + "/";
    case PipelineStep::Kind::kRenameDirectory:
      return "renames " + step.path + "/ to " + step.to + "/";
    case PipelineStep::Kind::kDeleteFile:
      return "deletes " + step.path;
    case PipelineStep::Kind::kDeleteDirectory:
      return "deletes " + step.path + "/";
    case PipelineStep::Kind::kCollect:
      return "collect";
    case PipelineStep::Kind::kWork:
      return "work " + std::to_string(step.number);
    case PipelineStep::Kind::kReload:
      return "reload";
    case PipelineStep::Kind::kStop:
      return "stop (the workers end at stage " + std::to_string(step.number) + ")";
  }
  return std::string();
}

std::vector<std::string> CandidateDirectories() {
  std::vector<std::string> names;
  // Each top gets "sub" and "s2" below it unless its own name holds a backslash: 4 tops times 3
  // plus 2 tops, then s/d and s/e, give 16 directories. "s" itself is not a candidate.
  for (const std::string top : kTops) {
    names.push_back(top);
    if (top.find('\\') != std::string::npos) continue;
    for (const char* sub : kSubdirectories) names.push_back(top + "/" + sub);
  }
  names.insert(names.end(), std::begin(kSharedDirectories), std::end(kSharedDirectories));
  return names;
}

std::vector<std::string> CandidateFiles() {
  // The two backslash names, then "f" and "g" in each of the 16 directories: 34 files.
  std::vector<std::string> names(std::begin(kBackslashFiles), std::end(kBackslashFiles));
  for (const std::string& directory : CandidateDirectories()) {
    for (const char* leaf : kLeaves) names.push_back(directory + "/" + leaf);
  }
  return names;
}

bool Below(const std::string& name, const std::string& directory) {
  // Below("p/sub/f", "p/sub") holds, while "p/subx/f" and "p/sub" itself do not.
  return name.compare(0, directory.size() + 1, directory + "/") == 0;
}

// The worker's side of the queue: a pool that starts no thread, whose Pop
// on a queue holding requests takes one at once.
class FollowedPipeline::Pool : public ThreadsPoolWithStopByCondition {
 public:
  // No threads are started; the pool shares the queue's mutex and condition, so Pop locks and
  // waits as the queue's own users do.
  explicit Pool(const nss::check_queue_t& queue)
      : ThreadsPoolWithStopByCondition(0, queue->GetMutex(), queue->GetCondition()) {}

 protected:
  void MainInfiniteCycle() override {}
};

// Namespace-scope definition of the static constexpr member, needed where it is odr-used before
// C++17.
constexpr size_t FollowedPipeline::kWorkers;

FollowedPipeline::FollowedPipeline(const Options& options)
    : m_options(options),
      m_mount(m_scratch.Path() + "/"),
      m_path(m_scratch / "VOL"),
      m_volume_fd(std::make_shared<const base::Descriptor>([this] {
        // Runs inside the initializer, so VOL and the world-writable sticky "s" exist before the
        // volume's descriptor is opened.
        EXPECT_EQ(0, ::mkdir(m_path.c_str(), 0755)) << m_path;
        EXPECT_EQ(0, ::mkdir(Path(kSharedTop).c_str(), 01777));
        return base::OpenBaseDirectory(m_path);
      }())),
      m_queue(nss::CheckQueue::Create()),
      m_unscanned(nss::CheckQueue::CreateSharingChecks(*m_queue)),
      m_pool(new Pool(m_queue)),
      m_written_since(::time(nullptr) - 100000) {
  m_scope.m_nss_volumes_mount_dir = m_mount;
  m_scope.m_excluded_paths = {"VOL/" + std::string(kExcluded) + "/"};
  m_scope.m_max_file_size_to_scan = 0;
  // Every modifier lookup goes through Modifier, which traces the lookup and throws FileGoneError
  // when nothing stands at the path.
  m_files.reset(new nss::VolumeFiles(m_path, options.followed_limit, "VOL",
                                     [this](const std::string& path) { return Modifier(path); }));
  m_files->SetExclusion([this](const std::string& path) { return nss::IsExcluded(path, m_scope); });
  m_files->SetStopNaming(m_queue->GetStopNaming());
}

FollowedPipeline::~FollowedPipeline() {
  // Whatever is left goes before the scratch tree does.
  for (Worker& worker : m_workers) worker.request.reset();
  // Kept in this order: files, then the unscanned queue, then the pool built on the queue's mutex
  // and condition, then the queue itself.
  m_files.reset();
  m_unscanned.reset();
  m_pool.reset();
  m_queue.reset();
}

std::string FollowedPipeline::Path(const std::string& relative) const { return m_path + "/" + relative; }
std::string FollowedPipeline::Relative(const std::string& path) const {
  // A path outside the volume comes back unchanged.
  return path.compare(0, m_path.size() + 1, m_path + "/") == 0 ? path.substr(m_path.size() + 1) : path;
}
std::string FollowedPipeline::Name(const std::string& relative) const { return NssEventName(relative, m_options.form); }

void FollowedPipeline::Trace(const std::string& what) {
  m_trace.push_back(what.empty() ? m_step_text : m_step_text + ": " + what);
}

bool FollowedPipeline::IsDirectory(const std::string& relative) const {
  struct stat status;
  return ::lstat(Path(relative).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}
bool FollowedPipeline::IsFile(const std::string& relative) const {
  struct stat status;
  return ::lstat(Path(relative).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}
bool FollowedPipeline::Exists(const std::string& relative) const {
  struct stat status;
  return ::lstat(Path(relative).c_str(), &status) == 0;
}

std::string FollowedPipeline::Owner(const std::string& relative) const {
  const std::string top = Top(relative);
  if (top == kSharedTop) {
    // Under "s" the owner is whoever made the second-level directory: for "s/d/f" the key is
    // "s/d", and "s" alone or an unknown maker gives "user".
    const size_t slash = relative.find('/', top.size() + 1);
    const auto maker = m_makers.find(relative.substr(0, slash));
    return maker == m_makers.end() ? "user" : maker->second;
  }
  // Only "p" and "q" are root's; every other top, "p\\sub" included, is the user's.
  return std::find(std::begin(kRootTops), std::end(kRootTops), top) != std::end(kRootTops) ? "root" : "user";
}

void FollowedPipeline::Walk(std::vector<std::string>* directories, std::vector<std::string>* files) const {
  // Depth-first over the live tree, skipping directories that cannot be opened and anything
  // neither a directory nor a regular file; both lists are sorted so their order does not depend
  // on readdir.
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

bool FollowedPipeline::Apply(const PipelineStep& step) {
  // Once stopped, every step is refused and reported as not done.
  if (m_stopped) return false;
  // m_step counts every step offered, done or not: the first is "#0 ...".
  m_step_text = "#" + std::to_string(m_step++) + " " + Text(step);
  bool done = true;
  switch (step.kind) {
    case PipelineStep::Kind::kWrite:
    case PipelineStep::Kind::kWriteInfected:
      done = Write(step.path, step.number, step.kind == PipelineStep::Kind::kWriteInfected);
      break;
    case PipelineStep::Kind::kMakeDirectory:
      // mkdir fails on an existing name or a missing parent; then no event is listed.
      done = ::mkdir(Path(step.path).c_str(), 0755) == 0;
      if (done) {
        // The maker is kept under the exact path, but Owner only consults second-level entries
        // such as "s/d".
        if (Top(step.path) == kSharedTop) m_makers[step.path] = step.who.empty() ? "user" : step.who;
        m_epoch.push_back(FileEventXml(Name(step.path), true, 0));
      }
      break;
    case PipelineStep::Kind::kRenameDirectory: {
      // The source must be a directory; rename refuses, for example, a non-empty directory as
      // target, and then nothing is listed.
      done = IsDirectory(step.path) && ::rename(Path(step.path).c_str(), Path(step.to).c_str()) == 0;
      if (!done) break;
      m_epoch.push_back(FileEventXml(Name(step.path), true, 5, "<newName>" + Name(step.to) + "</newName>"));
      // Only the entry for the exact renamed path moves; makers of deeper paths keep their old
      // keys.
      for (auto maker = m_makers.begin(); maker != m_makers.end();) {
        if (maker->first != step.path) {
          ++maker;
          continue;
        }
        m_makers[step.to] = maker->second;
        maker = m_makers.erase(maker);
      }
      break;
    }
    case PipelineStep::Kind::kDeleteFile: {
      struct stat status;
      // The inode is read before the unlink so the deletion is marked on the file's record;
      // gone_paths keeps the paths it was known at then.
      done = IsFile(step.path) && ::lstat(Path(step.path).c_str(), &status) == 0 &&
             ::unlink(Path(step.path).c_str()) == 0;
      if (done) {
        Record& deleted = m_records[FileKey(status.st_dev, status.st_ino)];
        deleted.deleted = true;
        deleted.gone_paths = deleted.paths;
        m_epoch.push_back(FileEventXml(Name(step.path), false, 2));
      }
      break;
    }
    case PipelineStep::Kind::kDeleteDirectory:
      done = ::rmdir(Path(step.path).c_str()) == 0;
      if (done) {
        m_makers.erase(step.path);
        m_epoch.push_back(FileEventXml(Name(step.path), true, 2));
      }
      break;
    case PipelineStep::Kind::kCollect:
      Collect();
      break;
    case PipelineStep::Kind::kWork:
      // Any number picks a worker, modulo kWorkers; a stop's stage likewise becomes 0, 1 or 2.
      Work(step.number % kWorkers);
      break;
    case PipelineStep::Kind::kReload:
      Reload();
      break;
    case PipelineStep::Kind::kStop:
      Stop(step.number % 3);
      break;
  }
  // Only the users' own steps are traced here; collect, work, reload and stop trace themselves.
  const bool users = step.kind != PipelineStep::Kind::kCollect && step.kind != PipelineStep::Kind::kWork &&
                     step.kind != PipelineStep::Kind::kReload && step.kind != PipelineStep::Kind::kStop;
  if (done && users) Trace("");
  if (done && step.kind == PipelineStep::Kind::kRenameDirectory) {
    // Every file below the directory has its new path too; one deleted or
    // removed has the path it would have.
    for (auto& record : m_records) {
      // Old paths are kept. For paths {"p/sub/f"} and a rename of "p/sub" to "p/t", "p/t/f" is
      // added; the new paths are gathered first so the loop never walks a path it has just added.
      std::set<std::string> moved;
      for (const std::string& path : record.second.paths) {
        if (Below(path, step.path)) moved.insert(step.to + path.substr(step.path.size()));
      }
      record.second.paths.insert(moved.begin(), moved.end());
    }
  }
  // Log lines produced by this step are traced under it.
  ReadLog();
  return done;
}

bool FollowedPipeline::Write(const std::string& relative, size_t size, bool infected) {
  const base::Descriptor file(
      ::open(Path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  struct stat status;
  if (!file.IsValid()) return false;
  // Each write leaves another size: the daemon takes a file of the same
  // size and modification time for the same contents, and the kernel's
  // clock may give two quick writes one time.
  std::string data(sizeof kVirus + size + 64 * m_writes, static_cast<char>('a' + m_writes % 26));
  if (infected) data.replace(0, sizeof kVirus - 1, kVirus);
  if (::write(file.Get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
      ::fstat(file.Get(), &status) != 0) {
    ADD_FAILURE() << "cannot write " << relative;
    return false;
  }
  // Most files were written long before their checks; one in four just
  // now, which no identity proves unchanged at the stop.
  const bool fresh = size % 4 == 0;
  if (!fresh) {
    // UTIME_OMIT leaves the access time; the modification time becomes m_written_since plus the
    // count of earlier writes.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {m_written_since + static_cast<time_t>(m_writes), 0}};
    if (::futimens(file.Get(), times) != 0 || ::fstat(file.Get(), &status) != 0) {
      ADD_FAILURE() << "cannot date " << relative;
      return false;
    }
  }
  // Keyed by device and inode, so renames keep the record. written starts at 1, leaving 0 for
  // "never", and written_at is this step's number, since Apply has already counted it.
  Record& record = m_records[FileKey(status.st_dev, status.st_ino)];
  record.fresh = fresh;
  record.written = ++m_writes;
  record.written_at = m_step - 1;
  record.writer = Owner(relative);
  record.infected = infected;
  record.paths.insert(relative);
  // The listed size is the byte count actually written.
  m_epoch.push_back(FileEventXml(Name(relative), false, 1, "<size>" + std::to_string(data.size()) + "</size>"));
  return true;
}

std::string FollowedPipeline::Modifier(const std::string& path) {
  Trace("looks up " + Relative(path));
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    // Only a missing path or parent counts as gone; any other lstat failure, like an unrecorded
    // file, gives an empty modifier.
    if (errno == ENOENT || errno == ENOTDIR) throw nss::FileGoneError("no such file: " + path);
    return std::string();
  }
  const auto found = m_records.find(FileKey(status.st_dev, status.st_ino));
  return found == m_records.end() ? std::string() : found->second.writer;
}

const FollowedPipeline::Record* FollowedPipeline::RecordAt(const std::string& path, FileKey* key) const {
  struct stat status;
  // Only a regular file with a record counts; key is filled only when one is found.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  const auto found = m_records.find(FileKey(status.st_dev, status.st_ino));
  if (found == m_records.end()) return nullptr;
  if (key != nullptr) *key = found->first;
  return &found->second;
}

nss::VolumeFiles::FileHandler FollowedPipeline::QueueHandler() {
  return [this](const std::string& path, uint64_t size, const std::string& modifier,
                const std::shared_ptr<nss::RequestOrigin>& origin) { Queue(path, size, modifier, origin); };
}

nss::VolumeFiles::FileHandler FollowedPipeline::StopHandler() {
  return [this](const std::string& path, uint64_t size, const std::string& modifier,
                const std::shared_ptr<nss::RequestOrigin>&) { NameAtStop(path, size, modifier); };
}

void FollowedPipeline::Queue(const std::string& path, uint64_t size, const std::string& modifier,
                             const std::shared_ptr<nss::RequestOrigin>& origin) {
  // Counts every file handed, even a filtered one; Settle compares this count to tell whether a
  // round was quiet.
  ++m_handed;
  const request_t request(new CheckRequest(path, size, modifier), CheckRequest::deleter());
  request->m_origin = origin;
  if (!Filter::PassesFilter(*request, m_scope)) {
    Trace("skips " + Relative(path));
    return;
  }
  // Push returns false when the path joined a request already waiting.
  Trace((m_queue->Push(request) ? "queues " : "merges into the waiting request ") + Relative(path));
}

void FollowedPipeline::NameAtStop(const std::string& path, uint64_t size, const std::string& modifier) {
  // Files named at the stop go to m_unscanned, not the live queue, and are not counted in
  // m_handed.
  const request_t request(new CheckRequest(path, size, modifier), CheckRequest::deleter());
  if (Filter::PassesFilter(*request, m_scope)) {
    m_unscanned->Push(request);
    Trace("names at the stop " + Relative(path));
  }
}

void FollowedPipeline::Collect() {
  // One event per call: a pass with two events takes four calls, namely begin, event, event and
  // end.
  if (!m_collecting) {
    BeginPass();
  } else if (m_next != nullptr) {
    const rapidxml::xml_node<>* event = m_next;
    m_next = m_next->next_sibling("file");
    HandleEvent(event, QueueHandler());
  } else {
    EndPass(false);
  }
}

void FollowedPipeline::BeginPass() {
  m_collecting = true;
  // rapidxml parses in place and points into m_listing, so the text must outlive m_next; the epoch
  // is emptied so later user steps go to the next pass.
  m_listing = "<listFileEvents>";
  for (const std::string& event : m_epoch) m_listing += event;
  m_listing += "</listFileEvents>";
  m_epoch.clear();
  Trace("pass " + std::to_string(++m_passes) + " lists " + m_listing);
  m_document.clear();
  m_document.parse<0>(&m_listing[0]);
  const rapidxml::xml_node<>* list = m_document.first_node("listFileEvents");
  m_files->BeginPass();
  m_files->BeginListing(list);
  m_next = list->first_node("file");
}

void FollowedPipeline::HandleEvent(const rapidxml::xml_node<>* event,
                                   const nss::VolumeFiles::FileHandler& handler) {
  nss::FileEvent file;
  try {
    // An event that ReadFileEvent refuses is skipped without a trace.
    if (!nss::ReadFileEvent(event, &file)) return;
    Trace("checks " + file.name);
    m_files->Check(event, file.name, file.size, handler);
  } catch (const std::exception& e) {
    // As the volume logs a failed event.
    base::Log.Write(base::kLogError, (std::string("Error in processing some file on VOL volume: ") + e.what()).c_str());
  }
}

void FollowedPipeline::EndPass(bool halted) {
  // The listing ends before the follow-up; halted is true only from Reload.
  m_files->EndListing();
  Trace(halted ? "follows up, halted" : "follows up");
  const auto report = [](const std::exception& e) {
    base::Log.Write(base::kLogError, (std::string("Error in processing some file on VOL volume: ") + e.what()).c_str());
  };
  m_files->FollowUp(true, QueueHandler(), report, [halted] { return halted; });
  m_collecting = false;
}

void FollowedPipeline::Work(size_t index) {
  Worker& worker = m_workers[index];
  // Each call moves a worker one stage, from idle to taken to opened and back to idle.
  switch (worker.stage) {
    case Worker::Stage::kIdle:
      Take(&worker);
      break;
    case Worker::Stage::kTaken:
      Open(&worker);
      break;
    case Worker::Stage::kOpened:
      Answer(&worker);
      break;
  }
}

void FollowedPipeline::Take(Worker* worker) {
  // With an empty queue the worker stays idle, so Pop never has to wait.
  if (m_queue->Size() == 0) return;
  worker->request = m_queue->Pop(*m_pool);
  worker->stage = Worker::Stage::kTaken;
  Trace("takes " + Relative(worker->request->m_filename));
}

void FollowedPipeline::Open(Worker* worker) {
  const request_t request = worker->request;
  // A directory renamed while the request waited has taken its file along.
  bool moved = false;
  // Only a request that has no open file yet asks its origin for the current path.
  if (request->m_origin && !request->m_file) {
    std::string path = request->m_origin->PathToOpen(*request);
    moved = path != request->m_filename;
    if (moved) request->m_filename = std::move(path);
    // A request that a rename carried under the excluded directory is dropped without being
    // opened.
    if (moved && nss::SkippedAsExcluded(*request, m_scope)) {
      Trace("skips " + Relative(request->m_filename) + ", moved under the excluded paths");
      worker->request.reset();
      worker->stage = Worker::Stage::kIdle;
      return;
    }
  }
  try {
    // Opened relative to the volume's descriptor, from the path as it stands now.
    request->m_file = std::make_shared<const nss::ScannedFile>(
        request->m_filename, nss::UserFile(m_volume_fd, Relative(request->m_filename)));
    // The size is re-read when the path changed or the origin never listed one; TakenBackAsAnother
    // may then hand the request back.
    if (moved || (request->m_origin && !request->m_origin->SizeIsListed())) {
      request->m_size = request->m_file->Size();
      if (nss::TakenBackAsAnother(request)) {
        Trace("finds another file at " + Relative(request->m_filename) + ", taken back");
        worker->request.reset();
        worker->stage = Worker::Stage::kIdle;
        return;
      }
    }
    if (request->m_origin) request->m_origin->FileOpened(request);
    const auto found = m_records.find(FileKey(request->m_file->OpenedStatus().st_dev,
                                              request->m_file->OpenedStatus().st_ino));
    // The write the worker will judge is the one the inode holds now; 0 for a file nobody
    // recorded.
    worker->seen = found == m_records.end() ? 0 : found->second.written;
    worker->stage = Worker::Stage::kOpened;
    Trace("opens " + Relative(request->m_filename) + " (write " + std::to_string(worker->seen) + ")");
  } catch (const std::exception& e) {
    worker->request.reset();
    worker->stage = Worker::Stage::kIdle;
    Fail(request, e, false);
  }
}

void FollowedPipeline::Answer(Worker* worker) {
  const request_t request = worker->request;
  // The worker is idle again whatever the answer turns out to be.
  worker->request.reset();
  worker->stage = Worker::Stage::kIdle;
  const struct stat& held = request->m_file->OpenedStatus();
  Record& record = m_records[FileKey(held.st_dev, held.st_ino)];
  // The verdict is for what the write seen put in the file.
  const bool infected = record.infected && record.written == worker->seen;
  try {
    if (infected) {
      // Removed as a quarantine does: only where the path still leads to the
      // very file scanned.
      const std::string refused = "can`t quarantine file " + request->m_filename + ": ";
      request->m_file->CheckPath(refused);
      // A failed unlink becomes a domain_error carrying errno's text.
      if (!request->m_file->Unlink(refused)) throw std::domain_error(refused + std::strerror(errno));
      record.removed = true;
      record.gone_paths = record.paths;
      // NSS lists the quarantine's removal as any other deletion.
      m_epoch.push_back(FileEventXml(Name(Relative(request->m_filename)), false, 2));
      Trace("quarantines " + Relative(request->m_filename));
    } else {
      Trace("finds " + Relative(request->m_filename) + " clean");
    }
    // max keeps a slower worker that saw an older write from lowering checked.
    record.checked = std::max(record.checked, worker->seen);
    if (m_stopping) record.checked_at_stop = std::max(record.checked_at_stop, worker->seen);
    if (request->m_origin) request->m_origin->FileChecked(request);
  } catch (const nss::FileMovedError& e) {
    Fail(request, e, true);
  } catch (const std::exception& e) {
    Fail(request, e, false);
  }
}

void FollowedPipeline::Fail(const request_t& request, const std::exception& error, bool moved) {
  if (moved) {
    // If the move is not handed over, it is logged as an error; in both cases the trace says
    // "hands over".
    if (!nss::HandedOverAsMoved(request, error.what())) ProcessError(request, error.what());
    Trace(std::string("hands over ") + Relative(request->m_filename) + ": " + error.what());
    return;
  }
  // A missed request taken back logs nothing; otherwise the error is logged and the request handed
  // over if its file is gone.
  if (nss::TakenBackIfMissed(request)) {
    Trace("misses " + Relative(request->m_filename) + ", taken back");
    return;
  }
  ProcessError(request, error.what());
  nss::HandOverIfGone(request);
  Trace(std::string("fails: ") + error.what());
}

void FollowedPipeline::ProcessError(const request_t& request, const std::string& why) {
  // The "in processing request " prefix is what ReadLog matches to note the bracketed file as
  // named.
  base::Log.Write(base::kLogError, ("in processing request " + request->Describe() + ": " + why).c_str());
}

void FollowedPipeline::Reload() {
  Trace("");
  // Busy workers end their files before the configuration is swapped.
  FinishOpenedRequests();
  // A reload's pass queues everything it lists; only the follow-up waits
  // for the pass after the reload.
  if (m_collecting) {
    // Every remaining event of the pass in hand is handled now, then the pass ends halted.
    while (m_next != nullptr) {
      const rapidxml::xml_node<>* event = m_next;
      m_next = m_next->next_sibling("file");
      HandleEvent(event, QueueHandler());
    }
    EndPass(true);
  }
}

void FollowedPipeline::FinishOpenedRequests() {
  for (Worker& worker : m_workers) {
    if (worker.stage == Worker::Stage::kOpened) Answer(&worker);
  }
}

void FollowedPipeline::Stop(size_t stage) {
  Trace("");
  m_stopping = true;
  // A worker that has taken a request but not begun it puts it back.
  for (Worker& worker : m_workers) {
    if (worker.stage != Worker::Stage::kTaken) continue;
    m_queue->PutBack(worker.request);
    worker.request.reset();
    worker.stage = Worker::Stage::kIdle;
  }
  // The stage sets when the workers holding open files answer: 0 before any naming, 1 after the
  // last pass, 2 after the files are torn down.
  if (stage == 0) FinishOpenedRequests();
  // The pass in hand names the rest of its listing and follows nothing up.
  if (m_collecting) {
    if (m_next != nullptr) {
      // Naming-only for the rest of the listing, turned off again before the last pass.
      m_files->SetNamingOnly(true);
      for (; m_next != nullptr; m_next = m_next->next_sibling("file")) HandleEvent(m_next, StopHandler());
      m_files->SetNamingOnly(false);
    }
    m_files->EndListing();
    m_collecting = false;
  }
  // The last pass names what the current epoch holds, and what the renames
  // have left unchecked.
  m_files->SetNamingOnly(true);
  BeginPass();
  for (; m_next != nullptr; m_next = m_next->next_sibling("file")) HandleEvent(m_next, StopHandler());
  m_files->EndListing();
  // Errors of the final follow-up are ignored, and it is never halted.
  m_files->FollowUp(true, StopHandler(), [](const std::exception&) {}, [] { return false; });
  m_files->NameWhereTheyAreNow(StopHandler());
  m_files->SetNamingOnly(false);
  m_collecting = false;
  if (stage == 1) FinishOpenedRequests();
  m_queue->TakeCurrentPaths();
  m_queue->SetVolumesDirectory(m_mount);
  m_unscanned->SetVolumesDirectory(m_mount);
  // Each named file joins a request still waiting when it can; any other goes back into
  // m_unscanned before that is torn down.
  for (const request_t& request : m_unscanned->TakeAll()) {
    if (!m_queue->MergeIntoWaiting(*request)) m_unscanned->Push(request);
  }
  m_unscanned.reset();
  // Read once after each teardown so what it writes is traced under the stop.
  ReadLog();
  m_files.reset();
  ReadLog();
  if (stage == 2) FinishOpenedRequests();
  // Pool before queue, since the pool holds the queue's mutex and condition.
  m_pool.reset();
  m_queue.reset();
  m_stopped = true;
}

bool FollowedPipeline::Settle() {
  if (m_stopped) return true;
  m_step_text = "# the users have stopped";
  Trace("");
  while (m_collecting) Collect();
  for (Worker& worker : m_workers) {
    while (worker.stage != Worker::Stage::kIdle) Work(&worker - m_workers);
  }
  int quiet = 0;
  // At most 12 rounds, each a full pass with worker 0 draining the queue; three rounds in a row
  // that hand nothing count as settled.
  for (int pass = 0; pass < 12 && quiet < 3; ++pass) {
    const uint64_t handed = m_handed;
    do {
      Collect();
    } while (m_collecting);
    while (m_queue->Size() != 0 || m_workers[0].stage != Worker::Stage::kIdle) Work(0);
    quiet = m_handed == handed ? quiet + 1 : 0;
    ReadLog();
  }
  m_step_text = "# the daemon stops";
  Stop(0);
  ReadLog();
  // false when 12 rounds went by without three quiet ones in a row.
  return quiet == 3;
}

void FollowedPipeline::ReadLog() {
  for (const std::string& line : PolicyLogMessages(m_log, "DEBUG")) {
    // Only DEBUG lines holding " - " are traced.
    if (line.find(" - ") != std::string::npos) Trace("DEBUG " + line);
  }
  for (const char* level : {"ERROR", "WARN"}) {
    for (const std::string& shown : PolicyLogMessages(m_log, level)) {
      // The log shows a backslash doubled; the test's names hold no other
      // byte it escapes.
      std::string line;
      // For example, a shown "p\\\\sub" (two backslashes) becomes "p\\sub" (one).
      for (size_t at = 0; at < shown.size(); ++at) {
        line += shown[at];
        if (shown[at] == '\\' && at + 1 < shown.size() && shown[at + 1] == '\\') ++at;
      }
      Trace(std::string(level) + " " + line);
      // The stop names each file once: the queue what waits in it, a worker
      // what it held when a rename took it away before its action.
      const bool at_stop = line.find(" - not scanned: dropped from the queue at shutdown") != std::string::npos ||
                           line.find(" before its action at shutdown (") != std::string::npos;
      const std::string bracketed = BracketedPath(line);
      // Lines that leave a bracketed file unscanned, unchecked, unfollowed or failed count as
      // naming it.
      if (!bracketed.empty() && (line.find(" - not scanned: ") != std::string::npos ||
                                 line.find(" - not checked: ") != std::string::npos ||
                                 line.find(" - not followed any more") != std::string::npos ||
                                 line.find(" - not looked for beyond ") != std::string::npos ||
                                 line.compare(0, 22, "in processing request ") == 0)) {
        NoteNamed(bracketed, at_stop, line);
        // The bound names too where the file was missed, and where it may
        // have stayed.
        if (line.find(" files are followed on the volume") != std::string::npos) {
          for (const std::string& place : OtherBracketedPaths(line)) NoteNamed(place, false, line);
        }
      }
      const size_t gone = line.find("no such file: ");
      if (std::string(level) == "ERROR" && gone != std::string::npos) {
        // The path after "no such file: " (14 characters) is taken as missing.
        NoteMissing(line.substr(gone + 14), line);
      } else if (std::string(level) == "ERROR" && !bracketed.empty() &&
                 line.find("No such file or directory") != std::string::npos) {
        NoteMissing(bracketed, line);
      }
    }
  }
  // Cleared so the next read sees only new lines.
  m_log.Clear();
}

void FollowedPipeline::NoteNamed(const std::string& path, bool at_stop, const std::string& line) {
  FileKey key;
  const Record* found = RecordAt(path, &key);
  // At the stop a name must lead to a regular file with a record; anything else is a fault.
  if (found == nullptr && at_stop) {
    m_faults.push_back("named at the stop where no file stands: " + line);
    return;
  }
  if (found == nullptr) {
    // A file named as NSS reads its name (every backslash a separator)
    // names every file that name denotes.
    std::vector<std::string> directories;
    std::vector<std::string> files;
    Walk(&directories, &files);
    for (const std::string& file : files) {
      if (Readings(file) == Readings(Relative(path))) NoteNamed(Path(file), false, line);
    }
    // The bound names a file it pushes out where the renames listed by then
    // put it; a rename not listed yet may have taken it on, which nobody
    // follows any more.
    if (line.find(" files are followed on the volume") == std::string::npos) return;
    // Every record that was ever at a path reading alike counts as named for its current write.
    for (auto& record : m_records) {
      for (const std::string& was : record.second.paths) {
        if (Readings(was) == Readings(Relative(path))) record.second.named = record.second.written;
      }
    }
    return;
  }
  Record& record = m_records[key];
  if (at_stop) {
    // A check that ended while the stop named what it found unchecked is
    // no fault of the naming, nor a check of a file written just before,
    // which no identity proves unchanged since.
    if (record.checked == record.written && record.checked_at_stop != record.written && !record.fresh) {
      m_faults.push_back("named although checked after its last write: " + line);
    }
    if (record.named_at_stop == record.written) m_faults.push_back("named twice at the stop: " + line);
    // Set to the current write, so a second naming at the stop for the same write counts as a
    // fault.
    record.named_at_stop = record.written;
  }
  record.named = record.written;
}

void FollowedPipeline::NoteMissing(const std::string& path, const std::string& line) {
  // Nothing stands at the path: a failure only for a file deleted there (a
  // backslash may be a separator or a character of a name), as the lookup
  // of an event finds it; never for one that merely moved, nor for one
  // removed before a rename took its directory elsewhere.
  const std::string missing = Readings(Relative(path));
  const auto was_at = [&](const std::set<std::string>& paths) {
    for (const std::string& at : paths) {
      if (Readings(at) == missing) return true;
    }
    return false;
  };
  bool gone_there = false;
  bool removed = false;
  bool moved = false;
  // Each record ever at the path adds: gone there if it was deleted or removed while at it,
  // removed if it went elsewhere, moved if it still exists.
  for (const auto& record : m_records) {
    if (!was_at(record.second.paths)) continue;
    const bool gone = record.second.deleted || record.second.removed;
    gone_there = gone_there || (gone && was_at(record.second.gone_paths));
    removed = removed || gone;
    moved = moved || !gone;
  }
  // Once any record was gone at that very path, the line is accepted whatever else matched.
  if (gone_there) return;
  if (removed) m_faults.push_back("an ERROR line for a file gone before a rename moved its place: " + line);
  if (moved) m_faults.push_back("an ERROR line for a file that moved: " + line);
}

std::vector<std::string> FollowedPipeline::Faults() const {
  std::vector<std::string> faults = m_faults;
  std::vector<std::string> directories;
  std::vector<std::string> files;
  Walk(&directories, &files);
  for (const std::string& file : files) {
    // Files under the excluded directory need no check.
    if (nss::IsExcluded(Path(file), m_scope)) continue;
    const Record* record = RecordAt(Path(file));
    if (record == nullptr) {
      faults.push_back(file + ": nobody wrote it");
      continue;
    }
    // A file passes when its last write was checked or named.
    if (record->checked == record->written || record->named == record->written) continue;
    // The message gives the step of the last write, whether that write was infected, and whether
    // it was never checked or checked only earlier.
    faults.push_back("unchecked: " + file + ", written last by step #" + std::to_string(record->written_at) +
                     (record->infected ? " (infected), " : ", ") +
                     (record->checked == 0 ? std::string("never checked")
                                           : std::string("checked only before that write")) +
                     (record->named == 0 ? std::string() : ", named as not scanned before it"));
  }
  return faults;
}

}  // namespace test_support
}  // namespace quvex
