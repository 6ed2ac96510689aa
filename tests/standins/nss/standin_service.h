// The stand-in's NSS: its volumes, what it knows of their files, and the
// answers to the management files and to the control channel.
//
// Layout of the mount (see standin_fs.h): "volumes/<VOL>" is a passthrough
// of one backing directory per volume; "manage" is the management directory
// (QX_NSS_MANAGE) with "files.cmd" and "Volume/<VOL>/FileEvents.xml";
// "control" is the tests' control channel.
//
// A file named in a request is found by its full path: the mount's
// "volumes/" directory (or an alias given on the command line, for a caller
// that reaches the volumes through a link), the volume name, then the path
// within the volume.
//
// Thread-safety: safe from any number of FUSE worker threads; the volume map
// is fixed at construction and every part has its own mutex.
#ifndef QUVEX_TESTS_STANDINS_NSS_STANDIN_SERVICE_H_
#define QUVEX_TESTS_STANDINS_NSS_STANDIN_SERVICE_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/qx_beneath.h"
#include "base/qx_descriptor.h"
#include "standin_epochs.h"
#include "standin_facts.h"
#include "standin_file_faults.h"
#include "standin_rules.h"
#include "standin_xml.h"

namespace nss_standin {

// File-event actions, as NSS numbers them.
enum EventAction {
  kActionChange = 1,
  kActionDelete = 2,
  kActionMetadata = 4,
  kActionRename = 5,
};

// The lstats of the volume entries whose path (relative to the volume) holds
// a text, counted from when a test asks (control "count-lstats"): what a
// client asks the volume, where the kernel caches nothing.
class LstatCount {
 public:
  void Start(const std::string& text);
  void Note(const std::string& relative);
  uint64_t Counted() const;

 private:
  std::atomic<bool> m_on{false};
  mutable std::mutex m_mutex;
  std::string m_text;      // under m_mutex
  uint64_t m_counted = 0;  // under m_mutex
};

struct Volume {
  std::string name;
  std::string backing;  // the backing directory, absolute
  EventEpochs epochs;
  // What every lstat of an entry costs besides its own time, the kernel's
  // (getattr, and with it each lookup of a path component) and NSS's (the
  // file named in a request): a volume on slow storage or under load.
  std::atomic<unsigned> lstat_delay_us{0};
  LstatCount lstats;
};

// A file on a volume, as a request or the file system names it.
struct VolumeFile {
  Volume* volume = nullptr;
  std::string relative;  // '/'-separated, no leading '/'; "" is the volume
  std::string Backing() const;

  // Runs `call(directory, name)`, a system call of the *at family, on the
  // backing entry and returns what it returns. Mostly the name is the whole
  // backing path (AT_FDCWD), resolved as any path is. Deep directories on a
  // volume give paths too long for one call: the name is then the last
  // component, in its directory opened one component at a time beneath the
  // volume's backing directory, where no link is followed (the kernel
  // resolves the links inside the mount itself, so a path it hands over
  // holds none; a request naming a file through a link reaches it only while
  // the path fits one call). -1 with errno set when that directory cannot
  // be opened.
  template <typename Call>
  auto At(Call call) const -> decltype(call(AT_FDCWD, "")) {
    const std::string backing = Backing();
    if (quvex::base::FitsOneLookup(backing)) return call(AT_FDCWD, backing.c_str());
    std::string leaf;
    const quvex::base::Descriptor parent = OpenDeepParent(&leaf);
    if (!parent.IsValid()) return -1;
    return call(parent.Get(), leaf.c_str());
  }
  // lstat of the backing entry (through At), after the volume's delay.
  int Lstat(struct stat* st) const;

 private:
  quvex::base::Descriptor OpenDeepParent(std::string* leaf) const;
};

// The answer to one management request: the reply bytes (a zero byte
// included when due), or an errno for the read.
struct Answer {
  std::string bytes;
  int error = 0;
};

class Service {
 public:
  struct Options {
    std::string mount_dir;                             // absolute
    std::vector<std::pair<std::string, std::string>> volumes;  // name, backing
    std::vector<std::string> aliases;                  // other volume dirs
    std::string log_file;
    NameForm event_names = NameForm::kBackslash;       // of recorded events
    unsigned lstat_delay_us = 0;                       // of every volume
  };
  explicit Service(const Options& options);

  Volume* FindVolume(const std::string& name);
  std::vector<std::string> VolumeNames() const;
  // Finds a file named by its full path; false when it is not on a volume
  // or its path holds a ".." component.
  bool FindByFullPath(const std::string& path, VolumeFile* file);

  FileFacts& Facts() { return m_facts; }
  FileFaults& Faults() { return m_faults; }

  // A request written to a management file ("files.cmd" or a volume name):
  // the errno that refuses its write, or 0.
  int WriteRefusal(const std::string& where, const std::string& request);
  // Logs, applies the rules and answers a request. `exiting` ends stalls.
  Answer Respond(const std::string& where, const std::string& request,
                 const std::function<bool()>& exiting);
  // A command written to the control file (see standin_control.cpp).
  std::string Control(const std::string& command);

  // The form of the names Record writes from now on; the events recorded
  // before keep theirs.
  void SetEventNames(NameForm form) { m_event_names = form; }
  // The delay of every lstat on every volume from now on (Volume).
  void SetLstatDelay(unsigned microseconds);
  // Counts from now on the lstats of the entries of every volume whose path
  // holds `text`; how many there were since.
  void CountLstats(const std::string& text);
  uint64_t LstatsCounted() const;

  // Records one file event into the volume's current epoch. `st` gives the
  // size of a file event (none for deletions); `new_relative` is the new
  // name of a rename.
  void Record(const VolumeFile& file, EventAction action, const struct stat* st,
              bool directory, const std::string& new_relative = "");

 private:
  std::string AnswerFileRequest(const std::string& request);
  std::string AnswerEventRequest(Volume* volume, const std::string& request);

  std::string m_mount_dir;
  std::vector<std::string> m_volume_prefixes;  // each ends with '/'
  std::map<std::string, std::unique_ptr<Volume>> m_volumes;
  FileFacts m_facts;
  FileFaults m_faults;
  Rules m_rules;
  RequestLog m_log;
  std::atomic<bool> m_refuse_closed_change{false};
  std::atomic<NameForm> m_event_names;
};

// The file's device and inode, lstat'ed in the backing directory; false with
// errno when it does not exist.
bool KeyOf(const VolumeFile& file, FileKey* key, struct stat* st = nullptr);

}  // namespace nss_standin

#endif  // QUVEX_TESTS_STANDINS_NSS_STANDIN_SERVICE_H_
