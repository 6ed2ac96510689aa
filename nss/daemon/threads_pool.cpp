// ThreadsPool: the check worker's loop, its result handling and its failures.
#include "nss/daemon/threads_pool.h"

#include <fcntl.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/qx_descriptor.h"
#include "base/qx_fd_io.h"
#include "base/qx_log.h"
#include "framework/command_line.h"
#include "ipc/protocols/scan_proto.h"
#include "ipc/protocols/scan_result_codes.h"
#include "ipc/sessions/conn_settings.h"
#include "nss/daemon/conf_without_cure.h"
#include "nss/daemon/gone_files.h"
#include "nss/daemon/threads_pool_internal.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/name_way.h"
#include "nss/policy/paths.h"
#include "nss/policy/qx_actions.h"
#include "nss/policy/qx_check_events.h"
#include "nss/policy/request_origin.h"
#include "nss/policy/scanned_file.h"

namespace quvex {
namespace nss {

using base::Log;

namespace {

// Both scans of a file ask for the viruses, the report, the extended codes
// and the short virus list, never for a deleted file to be recreated.
constexpr int kScanOptions = ipc::kScanOptViruses | ipc::kScanOptReport |
                             ipc::kScanOptExtCodes | ipc::kScanOptShortViruses;

// The scan protocol carries a body's length as a signed 32-bit number.
constexpr uint64_t kScanBodyFieldLimit = std::numeric_limits<int32_t>::max();

// A file the cure scan cannot take (too large to send or to hold).
class CureRefused : public std::domain_error {
 public:
  using std::domain_error::domain_error;
};

std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_before_cure_load;

void RunBeforeCureLoad(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_before_cure_load;
  }
  if (hook) hook(path);
}

void Write(int level, const std::string& text) { Log.Write(level, text.c_str()); }

}  // namespace

namespace threads_pool_internal {
void SetBeforeCureLoad(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_before_cure_load = std::move(hook);
}
}  // namespace threads_pool_internal

ThreadsPool::ThreadsPool(check_queue_t queue, stat_t stat)
    : ThreadsPoolWithStopByCondition(0, queue->GetMutex(), queue->GetCondition()),
      m_queue(queue),
      m_connections("quvexd"),
      m_conf(nullptr),
      m_stat(stat),
      m_lease_waiter(queue) {
  assert(m_queue && "m_queue");
  assert(m_stat && "m_stat");
}

ThreadsPool::~ThreadsPool() {
  // The workers use every member below; they go first.
  ClearPool();
}

void ThreadsPool::Initialize(const ConfHolder& conf, const QxThreadsPool::Params& params) {
  m_conf = &conf;
  m_scan_timeout.Set(conf.m_daemon_timeout, base::QxTimeout::Seconds);
  const ipc::ConnSettings settings(2, 0, params.m_free_time, params.m_collect_stat);
  settings.Check();
  m_connections.Init(conf.m_daemon_address, settings);
  if (!gCheckOnly) Init(Log, params);
}

void ThreadsPool::AppendStatistic(const std::string& directory) {
  m_connections.AppendStatistics(directory);
  BaseThreadsPool::AppendStatistic(directory + "nss_thr.txt");
}

void ThreadsPool::MainInfiniteCycle() {
  assert(m_conf && "m_conf");
  for (;;) {
    request_t request;
    try {
      SetMeFree();
      request_t taken = m_queue->Pop(*this);
      try {
        SetMeBusy();
      } catch (const QxThreadExitException&) {
        // Not started: the next worker takes it, in its turn.
        m_queue->PutBack(taken);
        throw;
      }
      request.swap(taken);
      ProcessRequest(request);
    } catch (const QxThreadExitException&) {
      // Stopped inside an exchange where a reload held it, the reload having
      // failed or given way to a shutdown: the file's event is gone from NSS,
      // so this line is all that is left of it.
      if (request && Log.IsWarnEnabled()) {
        Write(base::kLogWarn, request->Describe(" - not finished: its worker was stopped at shutdown"));
      }
      throw;
    } catch (const FileMovedError& e) {
      // Renamed away after its scan, or another file put in its place: the
      // file held is elsewhere on the volume, and the one at the path is not
      // this verdict's.
      if (request && !HandedOverAsMoved(request, e.what())) ProcessError(request, e.what());
    } catch (const std::exception& e) {
      if (request && TakenBackIfMissed(request)) {
        // A directory renamed after the worker asked where the file is, and
        // not listed yet, has taken it elsewhere, maybe: the next listing
        // tells, and the request is opened again where the file is then.
        if (Log.IsDebugEnabled()) {
          Write(base::kLogDebug, request->Describe(" - not found at its path: opened again where the renames "
                                                   "listed next put it"));
        }
      } else if (request) {
        ProcessError(request, e.what());
        // Moved away by a directory rename, maybe: its collector finds out.
        HandOverIfGone(request);
      } else if (Log.IsErrorEnabled()) {
        Write(base::kLogError, std::string("error in checker threads pool: ") + e.what());
      }
    }
  }
}

void ThreadsPool::ProcessRequest(const request_t& request) {
  // A directory renamed while the request waited has taken its file along:
  // it is opened where it is now, and named so from here on.
  bool moved = false;
  if (request->m_origin && !request->m_file) {
    std::string path = request->m_origin->PathToOpen(*request);
    moved = path != request->m_filename;
    if (moved) request->m_filename = std::move(path);
    // Moved back under the paths not scanned since it was queued: not
    // scanned there, as it would not have been queued there.
    if (moved && SkippedAsExcluded(*request, *m_conf)) return;
  }
  if (Log.IsDebugEnabled()) {
    Write(base::kLogDebug, "Start processing request: " + request->Describe());
  }
  // The one descriptor of the file from the scan to the action: a link, a
  // FIFO or a device in its place is refused here, before anything is sent.
  // Where the size listed was another place's (a rename, or another reading
  // of the name, may have put another file here), its lines give the size of
  // the file held. A file under a lease waits for its break off this worker.
  if (moved || (request->m_origin && !request->m_origin->SizeIsListed())) {
    request->m_size = ActionFile(*request, *m_conf).Size();
    // Where a rename of another reading of a name put it, another file may
    // stand, another user's: it is not scanned in the request's file's stead.
    if (TakenBackAsAnother(request)) {
      if (Log.IsDebugEnabled()) {
        Write(base::kLogDebug, request->Describe(" - another file stands where the renames listed put it: "
                                                 "looked for at its other places"));
      }
      return;
    }
  }
  // Held from here on: its origin's follow-up leaves the file to this check.
  ActionFile(*request, *m_conf);
  if (request->m_origin) request->m_origin->FileOpened(request);
  if (request->m_file->AwaitsLeaseBreak() && m_lease_waiter.Take(request, O_RDONLY)) return;
  const ScannedFile& file = ActionFile(*request, *m_conf);
  const ConfWithoutCure without_cure(m_conf);
  ipc::ScanProto first(&without_cure, kScanOptions);
  ScanHeldFile(*request, file, first);
  if ((first.GetResultCode() & ipc::kResultKnownVirus) == 0 || !m_conf->IsCureAllowed()) {
    HandleResult(request, first);
    return;
  }
  if (Log.IsDebugEnabled()) {
    Write(base::kLogDebug, request->Describe() +
                               " is infected with known virus and cure is on -> try to cure it");
  }
  RunBeforeCureLoad(request->m_filename);
  std::vector<char> body;
  try {
    LoadCureBody(*request, body);
  } catch (const CureRefused& e) {
    // A file that cannot be cured is incurable: its first result is handled
    // in full (counted, recorded, and the event a result without a cure
    // selects), never dropped from the books.
    if (Log.IsWarnEnabled()) {
      Write(base::kLogWarn, request->Describe() + " " + e.what() + " -> handled as incurable");
    }
    HandleResult(request, first);
    return;
  }
  ipc::ScanProto cure(m_conf, kScanOptions);
  cure.SetBody(body.empty() ? "" : body.data(), static_cast<int>(body.size()));
  m_connections.Send(cure, base::QxTimeout(m_scan_timeout));
  if (cure.GetWasCured() && !HoldForWriting(request)) return;
  HandleResult(request, cure);
}

void ThreadsPool::ScanHeldFile(const CheckRequest& request, const ScannedFile& file, ipc::ScanProto& scan) {
  const char* name = request.m_filename.c_str();
  // The balanced set picks the connection (a UNIX-domain one for the name
  // alone, TCP for the contents) only in Send.
  scan.SetFile(name, file.Get(), file.Size());
  m_connections.Send(scan, base::QxTimeout(m_scan_timeout));
  if (!scan.IsNameOnly() || NameLedToFile(file)) return;
  if (Log.IsDebugEnabled()) {
    Write(base::kLogDebug, request.Describe(" - its way changed while quvexd read it by name: scanned again "
                                            "with its contents"));
  }
  // A file whose data can no longer be read (a removal the file system
  // answers so) is named here, not taken for a failed server.
  file.CheckSize("can`t scan file " + request.m_filename + " with its contents: ");
  scan.SetFileContents(name, file.Get(), file.Size());
  m_connections.Send(scan, base::QxTimeout(m_scan_timeout));
}

bool ThreadsPool::HoldForWriting(const request_t& request) {
  const ScannedFile& file = *request->m_file;
  if (file.HoldsWriter() || file.WriteAwaited()) return true;
  std::shared_ptr<const ScannedFile> writable = file.OpenForWriting();
  if (writable) {
    request->m_file = std::move(writable);
    return true;
  }
  // Refused for another reason (a readOnly file): the cure clears the
  // attribute and names its own open's failure, if any.
  if (errno != EWOULDBLOCK) return true;
  // After a wait the file is scanned again, also when this worker waited:
  // the body was cured from what the file held before.
  if (!m_lease_waiter.Take(request, O_WRONLY)) m_queue->PutBack(request);
  return false;
}

void ThreadsPool::LoadCureBody(const CheckRequest& request, std::vector<char>& body) const {
  // The cured body replaces the whole file, so the body sent must be the
  // whole scanned file: one too large to send or to hold cannot be cured,
  // and one that changed since the scan is not the file of this verdict.
  const ScannedFile& file = *request.m_file;
  const uint64_t size = file.Size();
  const auto refuse_above = [size](uint64_t limit, const char* what) {
    if (size > limit) {
      throw CureRefused("can`t cure file: " + std::to_string(size) + " bytes exceed the " + what +
                        " of " + std::to_string(limit) + " bytes");
    }
  };
  refuse_above(kScanBodyFieldLimit, "scan body limit");
  refuse_above(kCureMemoryBudget, "cure memory budget");
  file.CheckSize("can`t cure file " + request.m_filename + ": ");
  const base::Descriptor contents = file.Reopen(O_RDONLY);
  body.resize(static_cast<size_t>(size));
  if (!contents.IsValid() ||
      base::ReadAll(contents.Get(), body.data(), static_cast<int>(size)) != static_cast<int>(size)) {
    throw std::domain_error("can`t load file body to memory: cure action fail");
  }
}

void ThreadsPool::HandleResult(request_t request, ipc::ScanProto& scan) {
  m_stat->UpdateTotalStat(request->m_size, scan);
  if (scan.IsClean()) {
    if (Log.IsInfoEnabled()) Write(base::kLogInfo, request->Describe(" - ok"));
  } else {
    const QxCheckEvents& events = m_conf->m_check_events;
    const QxCheckEvent* event =
        scan.GetWasCured() ? events.Infected() : events.Select(scan.GetResultCode());
    if (event != nullptr) ApplyAction(*event->m_action, request, scan, *m_conf, event);
    m_stat->UpdateBlockStat(request->m_filename, request->m_modifier, scan);
  }
  // Only a check that reached the file and ended so tells its origin that
  // the file, where a rename moves it unchanged, needs no check again.
  if (request->m_origin) request->m_origin->FileChecked(request);
}

void ThreadsPool::ProcessError(request_t request, const char* description) const {
  assert(request && "request");
  assert(description && "description");
  if (Log.IsErrorEnabled()) {
    Write(base::kLogError,
          "in processing request " + request->Describe() + ": " + description);
  }
  try {
    const ipc::ScanProto never_sent(m_conf, kScanOptions);
    const QxCheckEvent* event = m_conf->m_check_events.ProcessingError();
    ApplyAction(*event->m_action, request, never_sent, *m_conf, event);
  } catch (const std::exception& e) {
    if (Log.IsErrorEnabled()) {
      Write(base::kLogError,
            std::string("error in making ProcessingError action: ") + e.what() + " -> ignore file");
    }
  }
}

}  // namespace nss
}  // namespace quvex
