// The daemon's pipeline of one volume, from a user's change to a file's check,
// played step by step against a real directory tree, for the randomized test
// of the followed files.
//
//   PipelineStep      one step: a user's action on the volume, a step of the
//                     collector or of a worker, a reload, or the stop
//   FollowedPipeline  the volume and the daemon's parts that follow its files:
//                     the epochs of events a user's actions leave (written as
//                     NSS lists them), the real VolumeFiles driven as the
//                     volume's passes drive it, the real CheckQueue, two
//                     workers that take, open and answer requests as the
//                     check workers do (an infected file is removed, as a
//                     quarantine does, only where its path still leads to the
//                     file held), a reload and a stop as the collector and the
//                     signal loop make them; and the oracle
//
// No NSS and no quvexd take part: the modifier lookup answers as NSS does
// (FileGoneError where nothing stands), and a file's verdict is what the
// write it holds put in it. Two users share the volume: root below "p" and
// "q", the other user below "r", "x" (excluded from the scans) and "p\sub",
// "q\sub", whose NSS names are those of root's "p/sub" and "q/sub"; both make
// directories in the shared "s", each owning what they make there, so that
// one can put a decoy where the other's directory was.
//
// The oracle, once the daemon has stopped: every regular file outside the
// excluded paths was checked after its last write, or named since then (a
// line that names it as not scanned or failed); every file the stop names is
// where the line says, named once, and was not checked after its last write;
// no ERROR line says that nothing stands where a file merely moved.
//
// Thread-safety: one thread drives it.
#ifndef QUVEX_TESTS_DAEMON_SUPPORT_FOLLOWED_PIPELINE_H_
#define QUVEX_TESTS_DAEMON_SUPPORT_FOLLOWED_PIPELINE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "base/qx_descriptor.h"
#include "base/support/log_capture.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/volume_files.h"
#include "nss/policy/check_request.h"
#include "nss/policy/conf_holder.h"
#include "policy/support/nss_standin.h"

namespace quvex {
namespace test_support {

struct PipelineStep {
  enum class Kind {
    kWrite,
    kWriteInfected,
    kMakeDirectory,
    kRenameDirectory,
    kDeleteFile,
    kDeleteDirectory,
    kCollect,
    kWork,
    kReload,
    kStop,
  };
  Kind kind = Kind::kCollect;
  std::string path;   // beneath the volume, '/' between components
  std::string to;     // where a rename puts the directory
  size_t number = 0;  // the bytes a write leaves; the worker that works; the
                      // stage of the stop at which the workers end (0-2)
  std::string who;    // who makes a directory in the shared "s"
};

PipelineStep Writes(const std::string& path, size_t bytes);
PipelineStep WritesInfected(const std::string& path, size_t bytes);
PipelineStep Makes(const std::string& path, const std::string& who = "");
PipelineStep Renames(const std::string& from, const std::string& to);
PipelineStep Deletes(const std::string& path);
PipelineStep DeletesDirectory(const std::string& path);
PipelineStep Collects();
PipelineStep Works(size_t worker);
PipelineStep Reloads();
PipelineStep Stops(size_t stage = 0);
std::string Text(const PipelineStep& step);

// The names the users work with.
std::vector<std::string> CandidateDirectories();
std::vector<std::string> CandidateFiles();
// Whether `name` lies below the directory `directory`.
bool Below(const std::string& name, const std::string& directory);

class FollowedPipeline {
 public:
  struct Options {
    NssNameForm form = NssNameForm::kBackslash;
    // The most followed files kept once their requests have ended.
    size_t followed_limit = nss::VolumeFiles::kFollowedFiles;
  };
  static constexpr size_t kWorkers = 2;

  explicit FollowedPipeline(const Options& options);
  ~FollowedPipeline();
  FollowedPipeline(const FollowedPipeline&) = delete;
  FollowedPipeline& operator=(const FollowedPipeline&) = delete;

  // Does the step; false (and nothing happens) when it cannot be done, and
  // for every step once the daemon has stopped.
  bool Apply(const PipelineStep& step);
  // The users have stopped: passes list what is left and the workers take
  // all that is queued, until three passes in a row hand nothing on; then
  // the daemon stops (unless a step stopped it). False when the pipeline
  // never became quiet.
  bool Settle();
  // What the oracle finds wrong, a line each; empty when nothing.
  std::vector<std::string> Faults() const;

  // What the tree holds, beneath the volume: its directories and regular
  // files, sorted.
  void Walk(std::vector<std::string>* directories, std::vector<std::string>* files) const;
  bool IsDirectory(const std::string& relative) const;
  bool IsFile(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  // Whose the name is: "root" or "user".
  std::string Owner(const std::string& relative) const;
  bool Stopped() const { return m_stopped; }
  // What each step did.
  const std::vector<std::string>& Trace() const { return m_trace; }

 private:
  class Pool;
  // What the run did to one file (device and inode). The writes are
  // numbered, and a check or a line counts for the write the file held
  // then: an identity would not do, as the kernel keeps modification times
  // coarsely and two writes of one size may leave the same.
  struct Record {
    uint64_t written = 0;
    size_t written_at = 0;  // the step
    std::string writer;
    bool infected = false;  // what its last write put in it
    uint64_t checked = 0;
    uint64_t named = 0;
    uint64_t named_at_stop = 0;  // the write the stop's first line for it named
    uint64_t checked_at_stop = 0;  // the write a check that ended during the stop held
    bool fresh = false;            // its last write was not dated back
    bool deleted = false;        // by a user
    bool removed = false;        // by its action
    std::set<std::string> paths;       // where it has been, beneath the volume (or would be)
    std::set<std::string> gone_paths;  // where it had been when it went
  };
  typedef std::pair<dev_t, ino_t> FileKey;
  struct Worker {
    enum class Stage { kIdle, kTaken, kOpened } stage = Stage::kIdle;
    nss::request_t request;
    uint64_t seen = 0;  // the write the file it opened holds
  };

  std::string Path(const std::string& relative) const;
  std::string Relative(const std::string& path) const;
  std::string Name(const std::string& relative) const;
  void Trace(const std::string& what);
  bool Write(const std::string& relative, size_t size, bool infected);
  std::string Modifier(const std::string& path);
  const Record* RecordAt(const std::string& path, FileKey* key = nullptr) const;

  // The collector's steps: a pass begins, one event of its listing is
  // handled, or the listing ends and the moved files are followed up.
  void Collect();
  void BeginPass();
  void HandleEvent(const rapidxml::xml_node<>* event, const nss::VolumeFiles::FileHandler& handler);
  void EndPass(bool halted);
  // The handler of the passes: CollectService's filter, then the queue.
  void Queue(const std::string& path, uint64_t size, const std::string& modifier,
             const std::shared_ptr<nss::RequestOrigin>& origin);
  // The handler of what the stop names: the same filter, then the queue of
  // files named at the stop.
  void NameAtStop(const std::string& path, uint64_t size, const std::string& modifier);
  nss::VolumeFiles::FileHandler QueueHandler();
  nss::VolumeFiles::FileHandler StopHandler();

  // A worker's step, as the check workers take it: the next request is
  // taken from the queue; it is opened where its origin says; its answer
  // comes and its action is taken.
  void Work(size_t index);
  void Take(Worker* worker);
  void Open(Worker* worker);
  void Answer(Worker* worker);
  // A failure of a request, handled as the worker's loop does.
  void Fail(const nss::request_t& request, const std::exception& error, bool moved);
  void ProcessError(const nss::request_t& request, const std::string& why);

  // A reload: the pass in hand lists the rest of its listing with lookups,
  // its follow-up halted; the workers' opened requests are answered.
  void Reload();
  // The stop: a pass in hand names the rest of its listing; the last pass
  // names what is left; the queues name what they hold; the workers end
  // their opened requests at the stage `stage`.
  void Stop(size_t stage);
  void FinishOpenedRequests();

  // The lines the daemon wrote since the last look.
  void ReadLog();
  void NoteNamed(const std::string& path, bool at_stop, const std::string& line);
  void NoteMissing(const std::string& path, const std::string& line);

  const Options m_options;
  SyslogCapture m_log;
  ScratchDir m_scratch;
  const std::string m_mount;  // the volumes' mount directory, with its '/'
  const std::string m_path;
  nss::ConfHolder m_scope;
  std::unique_ptr<nss::VolumeFiles> m_files;
  const std::shared_ptr<const base::Descriptor> m_volume_fd;
  nss::check_queue_t m_queue;
  nss::check_queue_t m_unscanned;  // what the stop names
  std::unique_ptr<Pool> m_pool;
  Worker m_workers[kWorkers];
  // Writes are dated back from here, a second apart, all long before their
  // checks (but the fresh ones).
  const time_t m_written_since;

  std::vector<std::string> m_epoch;  // the events of the epoch open now
  bool m_collecting = false;
  std::string m_listing;  // parsed in place while its pass lasts
  rapidxml::xml_document<> m_document;
  const rapidxml::xml_node<>* m_next = nullptr;
  int m_passes = 0;
  uint64_t m_handed = 0;
  bool m_stopping = false;
  bool m_stopped = false;

  std::map<std::string, std::string> m_makers;  // of the directories in "s"
  std::map<FileKey, Record> m_records;
  uint64_t m_writes = 0;
  size_t m_step = 0;
  std::string m_step_text;
  std::vector<std::string> m_trace;
  std::vector<std::string> m_faults;  // found while the run went on
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_DAEMON_SUPPORT_FOLLOWED_PIPELINE_H_
