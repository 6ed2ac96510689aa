// CollectService: the producer side of the check queue.
//
// A collector runs one thread of its own that finds files to check, makes a
// CheckRequest for each and hands it to AddRequest, which drops empty, too
// large and excluded files and queues the rest. Two collectors exist, chosen
// by QX_COLLECT_SERVICE through Create: VfsCollectService (the NSS file-event
// epochs of the protected volumes) and TestCollectService (a directory of the
// local file system rescanned at a fixed period, for development).
//
// As a Connection::BlockingConnection the collector is halted by the
// framework before a reload and at shutdown (Suspend) and started again by
// the initializer after the reload (Start); Resume does nothing.
//
// Thread-safety: Create, Start, Suspend, Resume and the destructor run on the
// main thread; AddRequest runs on the collector's own thread only. m_conf is
// stored before the thread starts and the holder is rewritten only while the
// thread is stopped, so the thread reads both without locks.
#ifndef QUVEX_NSS_DAEMON_COLLECT_SERVICE_H_
#define QUVEX_NSS_DAEMON_COLLECT_SERVICE_H_

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ipc/sessions/blocking_connection.h"
#include "nss/daemon/check_queue.h"
#include "nss/policy/check_request.h"

namespace quvex {
namespace nss {

class ConfHolder;

class CollectService : public Connection::BlockingConnection,
                       private boost::noncopyable {
 public:
  // `name` is the value of QX_COLLECT_SERVICE (null when unset): null, empty
  // or "vfs" (any case) gives a VfsCollectService, "test" (any case) a
  // TestCollectService; anything else throws std::invalid_argument "unknown
  // CollectService name: " + name. Constructor errors propagate.
  static boost::shared_ptr<CollectService> Create(const char* name,
                                                  check_queue_t queue);

  // The queue must not be empty.
  explicit CollectService(check_queue_t queue);
  ~CollectService() override;

  // The base has no thread: true at once.
  bool Suspend(int seconds) override;
  // Nothing to do: the next Start starts the collector again.
  bool Resume() override;
  // Stores the configuration; the collectors then (re)start their thread.
  virtual void Start(const ConfHolder* conf);
  // Check-only mode's Start: stores the configuration and tests it as Start
  // would, with the same errors, but starts no thread and changes nothing
  // outside the process. A check may run beside the daemon it checks for.
  virtual void Verify(const ConfHolder* conf);

  // Queues the request unless it is skipped by size (NSS/MaxFileSizeToScan)
  // or by IsExcluded, each skip logged at INFO; a request for a file already
  // waiting in the queue is merged into that one (CheckQueue::Push), with a
  // DEBUG line. Collector thread only; needs a stored configuration.
  void AddRequest(request_t request);
  // The same with the size limit and the paths of `scope` (the NSS collector
  // passes an earlier configuration's for files recorded under it). Also
  // on the main thread while the collector thread is stopped.
  void AddRequest(request_t request, const ConfHolder& scope);

 protected:
  // Whether the request passes the filter in front of the queue: false,
  // with the INFO line of its skip, when it is empty or too large by the
  // size limit of `scope`, or excluded by its paths. A size that would skip
  // it and that its origin did not see listed for its name is that of the
  // file at its path (the request takes it) when another file stands there.
  static bool PassesFilter(CheckRequest& request, const ConfHolder& scope);

 private:
  // For a request its listed size would skip: whether the file at its path
  // now has another size, which is scanned (one lstat).
  static bool SizeOnDiskIsScanned(CheckRequest& request, int64_t limit);

 protected:

  check_queue_t m_queue;
  const ConfHolder* m_conf;
};

typedef boost::shared_ptr<CollectService> collect_service_t;

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_COLLECT_SERVICE_H_
