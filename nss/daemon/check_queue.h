// CheckQueue: the hand-over of check requests from the collector thread to
// the check workers.
//
// An unbounded first-in first-out list: the collector appends at the back
// (Push), each worker takes from the front (Pop), so every request goes to
// exactly one worker, in the order the collector found the files. The list
// grows without limit when the collector is faster than the workers.
//
// A file waits in the list at most once. A push for a file that is already
// waiting (not yet taken by a worker) is merged into the waiting request,
// which keeps its place and takes the newer size and modifier: its one scan
// reads the file as it is by then. Without that, a user rewriting a few files
// in a loop queued every rewrite, and everybody else's files waited behind
// the whole backlog. A file whose request a worker has taken is queued again:
// the worker may have read it before the change. A waiting request moves
// with its file when a directory above it is renamed (its origin knows where
// the file is, request_origin.h): its path then names another file, whose
// push is queued by itself and takes the path's place in the index.
//
// The queue's mutex and condition are also the worker pool's stop condition
// (ThreadsPoolWithStopByCondition): the pool notifies every waiter of the
// condition, under the mutex, when it wants its workers to look for a stop or
// releases them after a restart. So Pop looks for a stop before every wait,
// and a worker told to stop while it waits for work ends at once.
//
// The queue lives from start-up to shutdown and survives every reload with
// the requests in it; requests still queued when it is destroyed are dropped
// unscanned, each with a WARN line that names its file where it is now (see
// TakeCurrentPaths), unless the file is gone by then. Asking whether a file
// is gone costs the volume's latency, and a user decides how many files
// wait: so the files are asked about with one read of each directory they
// lie in (dropped_files.h), the stop spends a fixed time on that, shared by
// everything it names (stop_naming.h), and the rest are named without it.
//
// Thread-safety: safe for concurrent use. m_mutex guards m_requests and
// m_waiting, and with them the size and modifier of every queued request,
// which a merge rewrites, and its path, which TakeCurrentPaths does; and
// m_volumes_directory. It is taken before the pool's mutex (Pop asks the
// pool for stops under it) and before a request origin's own (a push asks
// where a waiting request's file is now), and is never held while a request
// is worked on.
#ifndef QUVEX_NSS_DAEMON_CHECK_QUEUE_H_
#define QUVEX_NSS_DAEMON_CHECK_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "nss/daemon/stop_naming.h"
#include "nss/policy/check_request.h"

class BaseThreadsPool;

namespace quvex {
namespace nss {

class CheckQueue;
typedef boost::shared_ptr<CheckQueue> check_queue_t;

class CheckQueue {
 public:
  // What the questions of one stop to the volumes take in all (StopNaming):
  // whether the dropped files still exist, and before that the readings of
  // the names the collector names.
  static constexpr std::chrono::milliseconds kExistenceCheckTime{2000};

  // A new, empty queue, whose destruction has `existence_check_time` for its
  // existence checks.
  static check_queue_t Create(std::chrono::milliseconds existence_check_time = kExistenceCheckTime);
  // A new, empty queue whose destruction shares the time of `queue`'s for
  // the existence checks: it runs from the first check of either.
  static check_queue_t CreateSharingChecks(const CheckQueue& queue);
  // Drops every request still queued, each with the WARN line
  // "[<path>] size=<size> - not scanned: dropped from the queue at shutdown"
  // when its file still exists, the path where its origin knows the file is
  // now (RequestOrigin::CurrentPath), and asked about there; one whose path
  // leads nowhere (ENOENT or ENOTDIR; for a file already open, one without
  // links) gets the DEBUG line "[<path>] size=<size> - not scanned: gone
  // before shutdown" instead. The files are asked about with one read of
  // each directory (DroppedFiles). Once the time for that is up, one WARN
  // line says so ("no time left to check that the dropped files still
  // exist: the next " + count + " are named without it") before the first
  // file left unchecked, counting all those, which follow it and get the
  // WARN line unchecked. One line per request, in the order the queue held
  // them; a single question is not cut short.
  ~CheckQueue();

  CheckQueue(const CheckQueue&) = delete;
  CheckQueue& operator=(const CheckQueue&) = delete;

  // Appends the request, wakes one waiting worker and returns true; but when
  // a request for the same file is waiting, gives that one the request's size
  // and modifier instead and returns false: it keeps its place, and no worker
  // is woken for it again. Called by the collector thread. Memory exhaustion
  // throws std::bad_alloc; the queue is unchanged.
  bool Push(request_t request);

  // Puts a request that a worker took but could not start back at the front,
  // where the next worker takes it before anything pushed later, and wakes
  // one waiting worker. When the file has been queued again meanwhile, that
  // newer request moves to the front in its place (a search of the list,
  // which only a stopped worker costs). A request whose file is already open
  // (one the lease waiter hands back) is not merged: it goes to the front by
  // itself and leaves a newer request where it waits, since the path may lead
  // to another file by now. Called by a check worker that is told to stop
  // while it holds a request, and by the lease waiter for a file whose lease
  // no longer holds it.
  void PutBack(request_t request);

  // Takes the oldest request, waiting while the queue is empty; never returns
  // an empty pointer. Called by a worker of `pool` (its calling thread must be
  // a pool thread). While it waits it ends the calling worker instead of
  // returning: by the pool's stop check (QxThreadExitException) each time
  // before it waits, and by the pool's ExitOnIdleTimeout when the worker's
  // idle timeout (fixed once, when the wait begins; none for workers within the
  // pool's minimum) runs out with nothing to take, however often the worker
  // was woken meanwhile; a worker the pool keeps for its minimum then waits on
  // without a limit. A worker that finds a request takes it without a stop
  // check here. The wait is a thread-interruption point.
  request_t Pop(BaseThreadsPool& pool);

  // When a request for the same file waits in the queue, gives it the
  // request's size and modifier, as Push does, and returns true; true too,
  // once TakeCurrentPaths has given the requests their paths for good, where
  // a waiting request of another file stands at that path (the queue names
  // a path once); else returns false and queues nothing.
  bool MergeIntoWaiting(const CheckRequest& request);
  // Takes every queued request out, oldest first.
  std::deque<request_t> TakeAll();
  // The volumes' mount directory (NSS/NSSVolumesMountDir), beneath whose
  // volumes the destructor looks for the dropped files without following
  // links. Until it is set, and for a file elsewhere, a file's directory is
  // opened by its path, as a worker opens such a file.
  void SetVolumesDirectory(const std::string& directory);

  // Gives every waiting request that moves with its file the path where its
  // origin knows the file is now, for good (one that stays at its path
  // where nothing stands any more, where the renames put its file's name if
  // something stands there), and drops each whose file a check has reached
  // as it stands there (RequestOrigin::CheckedAsItStands),
  // with a DEBUG line. Called by a collector before it goes: its origins
  // then stop following the renames, and the requests it leaves here are to
  // be named, and taken by a worker, where the renames it listed have put
  // their files.
  void TakeCurrentPaths();

  // The number of queued requests, read under the mutex (a snapshot).
  size_t Size();

  // The time of the stop's questions that the queue's destruction takes
  // its existence checks from, for the others that share it.
  const std::shared_ptr<StopNaming>& GetStopNaming() const { return m_naming; }

  // The mutex and condition that the worker pool takes as its stop condition.
  boost::mutex& GetMutex() { return m_mutex; }
  boost::condition_variable_any& GetCondition() { return m_cond; }

 private:
  explicit CheckQueue(std::shared_ptr<StopNaming> naming);
  static void Destroy(CheckQueue* queue);
  // The waiting requests that stay at their paths where nothing stands any
  // more, while something stands where their origins say the renames put
  // their files' names (RequestOrigin::PlaceMovedTo): that place, by
  // request. Takes m_mutex, and looks without it.
  std::unordered_map<const CheckRequest*, std::string> PlacesMovedTo();
  // Pop's wait for a request, entered with `lock` (on m_mutex) released and
  // left with it held and a request queued.
  void WaitForRequest(BaseThreadsPool& pool, boost::unique_lock<boost::mutex>& lock);

  // Every queued request whose file is not open yet, by its filename (a view
  // of the request's own, which changes only in TakeCurrentPaths, which
  // enters it anew), so that a push finds the file's waiting request in
  // constant time. Only such a request can take a later event of its path:
  // its worker opens whatever stands there then.
  typedef std::unordered_map<std::string_view, CheckRequest*> WaitingIndex;

  // Queues `request`, already entered in m_waiting at `indexed`, at the front
  // or the back; when that fails (std::bad_alloc) it leaves the index again.
  void Insert(const request_t& request, WaitingIndex::iterator indexed, bool at_front);
  // Takes the front request out of the list and out of m_waiting.
  request_t TakeFront();
  // Under m_mutex: `waiting` takes `request`'s size and modifier, and its
  // origin when both have one and its look at the file came later
  // (RequestOrigin::LookedAfter); returns the origin replaced, for the
  // caller to let go once m_mutex is released.
  static std::shared_ptr<RequestOrigin> Merge(const CheckRequest& request, CheckRequest* waiting);

  std::deque<request_t> m_requests;  // under m_mutex
  WaitingIndex m_waiting;            // under m_mutex
  // Under m_mutex: the paths of the waiting requests once TakeCurrentPaths
  // has given them for good; two requests may share one.
  std::unordered_set<std::string> m_final_paths;
  boost::mutex m_mutex;
  boost::condition_variable_any m_cond;  // idle workers wait here
  std::string m_volumes_directory;  // under m_mutex
  const std::shared_ptr<StopNaming> m_naming;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_CHECK_QUEUE_H_
