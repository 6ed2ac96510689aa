// ThreadsPool: the check workers, the daemon's one thread pool.
//
// Every worker takes the oldest request from the check queue, has the file
// scanned by one of the configured quvexd servers through the shared balanced
// connection set "quvexd", scans it a second time with its contents and the
// cure request when the first result shows a known virus and the Infected
// event's action is cure, counts the result in the statistics, applies the
// action of the check event the result matches and sends the per-file
// infection records to the agent. Any failure while a request is held gives
// that request the ProcessingError event's action.
//
// The pool grows by one worker when all are busy (up to the maximum of
// NSS/CheckPoolOptions) and shrinks after idle timeouts; the framework holds
// its workers for a reload and stops them at shutdown. The stop condition of
// the framework's pool is the check queue's mutex and condition.
//
// Every file is opened once, beneath its volume's directory without
// following links, before anything is sent (ScannedFile): a link, a FIFO or
// a device in its place is refused with the ProcessingError action, the scan
// sends the contents of that descriptor (or, for a name-only scan, the name
// the open has just checked), and the action works on the same descriptor.
// quvexd opens a name it is sent whenever it gets to it: the worker counts
// the answer for the held file only when the name has led to that file from
// its open until the answer (NameLedToFile). Any other file (one renamed
// since its open, or one whose way was renamed before the answer, there and
// back included) is scanned again with its contents, and that answer is the
// one handled. So only an answer for the held file reaches the origin.
// That open never waits for a lease on the file: a file whose open would
// wait goes to the pool's LeaseWaiter, which hands it back once the lease's
// break is over, and the worker takes the next request meanwhile. The cure's
// write needs an open for writing, which a read lease holds off: a worker
// takes it before the action, without waiting, and a file whose lease holds
// it off goes to the LeaseWaiter too, to be scanned again once it is open
// for writing. No other open of the file waits for a lease either
// (ScannedFile::Reopen): the data held open for reading keeps write leases
// off, and a step that meets a lease all the same (a copyInhibit file, which
// could not be held open) fails with EWOULDBLOCK, as the file's owner chose.
//
// A request's origin (request_origin.h) follows its file: the worker opens
// the file where the directory renames listed since the request was made
// have put it, and hands back one it finds nothing at when a rename not
// listed yet may have taken the file away, without an ERROR line; a check
// that ends as it should tells the origin what it saw of the file.
//
// A cure never shortens or corrupts a file: the cure scan sends the body read
// from that descriptor, only while the file still has the scanned size; the
// body must fit both the scan protocol's 32-bit body field and
// kCureMemoryBudget, and a file that does not is incurable: the first scan's
// result is handled in full (counted, recorded, its event's action taken).
//
// A worker told to stop while it holds a request it has not started puts the
// request back at the front of the queue, where the next worker takes it:
// stopping some workers loses no request. One stopped inside an exchange
// where a reload held it (the reload failed, or a shutdown came first) names
// the unfinished file in a WARN line as it leaves.
//
// Thread-safety: Initialize and AppendStatistic run on the main thread;
// Initialize only at start-up and during a reload, while every worker is idle
// or held, so the workers read m_conf, m_scan_timeout and the connection set's
// configuration without locks. Workers share the queue (its own mutex), the
// connection set (thread-safe), the statistics (their own mutex), the lease
// waiter (its own mutex; its threads read no configuration) and the
// configuration (read-only).
#ifndef QUVEX_NSS_DAEMON_THREADS_POOL_H_
#define QUVEX_NSS_DAEMON_THREADS_POOL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/qx_timeout.h"
#include "framework/pool_params.h"
#include "framework/threads_pool.h"
#include "ipc/protocols/balanced_connections.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/lease_waiter.h"
#include "nss/daemon/qx_stat.h"
#include "nss/policy/check_request.h"

namespace quvex {
namespace ipc {
class ScanProto;
}  // namespace ipc

namespace nss {

class ConfHolder;
class ScannedFile;

// The largest file body a cure scan loads into memory. Every worker may hold
// one, and the cured copy that comes back as well.
constexpr uint64_t kCureMemoryBudget = 64ull * 1024 * 1024;

class ThreadsPool : public ThreadsPoolWithStopByCondition {
 public:
  // Neither pointer may be empty. The connection set starts empty and the
  // scan timeout infinite until Initialize.
  ThreadsPool(check_queue_t queue, stat_t stat);
  // Stops every worker before the members they use go.
  ~ThreadsPool() override;

  // Applies the configuration: the scan timeout (DaemonCommunication/Timeout),
  // the connection set over DaemonCommunication/Address (settings: minimum 2,
  // no maximum, the pool's idle timeout and statistics flag) and, unless
  // gCheckOnly, the pool settings (workers started up to the minimum, trimmed
  // above the maximum). Throws what the set's Init and the pool's settings
  // throw; the holder must outlive the pool.
  void Initialize(const ConfHolder& conf, const QxThreadsPool::Params& params);

  // The connection set's per-session statistics into `directory` (which ends
  // with '/'), then the pool's own to directory + "nss_thr.txt".
  void AppendStatistic(const std::string& directory) override;

  // Counts the finished scan, logs a clean file, otherwise applies the
  // action of its event and sends the per-file statistics. Throws what the
  // action and the statistics throw.
  void HandleResult(request_t request, ipc::ScanProto& scan);
  // ERROR "in processing request [<path>] size=<size>: <description>", then
  // the ProcessingError event's action with a scan that was never sent; a
  // failure of that action is logged and goes no further.
  void ProcessError(request_t request, const char* description) const;

 protected:
  void MainInfiniteCycle() override;

 private:
  // Steps of one request: the first scan, the cure scan when due, and
  // HandleResult with the scan that decides.
  void ProcessRequest(const request_t& request);
  // The first scan of the request's `file`, into `scan`, whose answer is
  // that file's: the name alone, when it led to the file from the file's
  // open to the answer, else the contents as well.
  void ScanHeldFile(const CheckRequest& request, const ScannedFile& file, ipc::ScanProto& scan);
  // The body of a known-virus file for its cure scan, read from the request's
  // ScannedFile. Throws std::domain_error with the reason when the file must
  // not be cured: too large (then handled as incurable), changed since the
  // scan, or unreadable.
  void LoadCureBody(const CheckRequest& request, std::vector<char>& body) const;
  // For a cured body, before its action writes it: the request's file held
  // open for writing as well, which keeps any new lease off it until the
  // write. False when a lease holds writers off: the request then waits for
  // the break off this worker (LeaseWaiter; this worker itself when that
  // cannot start a thread) and goes back to the queue to be processed again,
  // held open for writing. True when the file is so held, or cannot be for
  // another reason, which the cure's own open names.
  bool HoldForWriting(const request_t& request);

  check_queue_t m_queue;
  ipc::BalancedConnections m_connections;
  const ConfHolder* m_conf;
  base::QxTimeout m_scan_timeout;
  stat_t m_stat;
  // Last, so that it goes first, once the workers have stopped. A request
  // it hands back keeps one of its places, which bound the descriptors of
  // such files, until the worker that takes it drops it.
  LeaseWaiter m_lease_waiter;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_THREADS_POOL_H_
