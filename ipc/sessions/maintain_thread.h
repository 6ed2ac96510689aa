// QxMaintainThread: the thread that runs one pool's maintenance loop.
//
// A persistent pool (QxIfMaintainedPool) keeps its connections with a loop
// that runs on a thread of its own. The thread starts in the constructor and
// runs the pool's Maintain until it returns or throws; QxThreadCanceled is
// the ordinary way to stop it (the pool's stop command), anything else is
// logged at FATAL and ends maintenance. The destructor joins the thread
// without asking the loop to stop: the owner makes Maintain return first.
//
// Thread-safety: the members are written before the thread starts and only
// read afterwards; construct and destroy on the owner's thread.
#ifndef QUVEX_IPC_SESSIONS_MAINTAIN_THREAD_H_
#define QUVEX_IPC_SESSIONS_MAINTAIN_THREAD_H_

#include <string>

#include <boost/thread/thread.hpp>

namespace quvex {
namespace ipc {

class QxIfMaintainedPool {
 public:
  // The maintenance loop; runs on the maintain thread until it is stopped.
  virtual void Maintain() = 0;
  virtual ~QxIfMaintainedPool() = default;
};

class QxMaintainThread {
 public:
  // Starts the thread. Throws QxParameterError ("MaintainThread::ctor",
  // "PoolManager") for a null pool and QxException "MaintainThread::ctor -
  // cannot create thread" when no thread can be started.
  QxMaintainThread(QxIfMaintainedPool* pool, const std::string& name);
  // Waits until the thread has ended.
  ~QxMaintainThread();

  QxMaintainThread(const QxMaintainThread&) = delete;
  QxMaintainThread& operator=(const QxMaintainThread&) = delete;

 private:
  // The thread body. Not virtual: the thread may reach it while the object
  // is still being built or already being torn down.
  void run();

  QxIfMaintainedPool* m_pool;
  boost::thread m_thread;
  std::string m_name;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_MAINTAIN_THREAD_H_
