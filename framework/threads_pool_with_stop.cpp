// ThreadsPoolWithStopByCondition: a pool whose threads wait for work on a
// condition it does not own.
#include "framework/threads_pool.h"
#include "framework/threads_pool_log.h"

using quvex::base::kLogDebug;
using threads_pool_log::IdText;
using threads_pool_log::Write;

ThreadsPoolWithStopByCondition::ThreadsPoolWithStopByCondition(
    int mode, boost::mutex& stop_mutex, boost::condition_variable_any& stop_cond)
    : BaseThreadsPool(mode), m_stop_cond(stop_cond), m_stop_mutex(stop_mutex), m_clearing(false) {}

ThreadsPoolWithStopByCondition::~ThreadsPoolWithStopByCondition() {
  // A derived pool that has cleared itself may own the stop condition, which
  // is gone by now: touch it only when there is something left to stop.
  // (Only the destroying thread reads m_listen_thread at this point.)
  if (GetCurrThreads() != 0 || m_listen_thread != boost::thread::id()) ClearPool();
}

void ThreadsPoolWithStopByCondition::ClearPool() {
  boost::unique_lock<boost::mutex> stop_lock(m_stop_mutex);
  if (m_listen_thread != boost::thread::id()) {
    const boost::thread::id listener = m_listen_thread;
    Write(PoolLog(), kLogDebug, [&] {
      return "ClearPool: going to shutdown listning thread " + IdText(listener) + " ...";
    });
    CancelThread(listener);
    stop_lock.unlock();
    NotifyRestartWaiters();
    const thread_ptr record = FindThread(listener);
    if (record) JoinWithin(*record, "Can`t stop accept thread ");
    RemoveThreadRecord(listener);
    Write(PoolLog(), kLogDebug, [] { return std::string("listning thread is shutdown"); });
  } else {
    stop_lock.unlock();
  }
  {
    boost::lock_guard<boost::mutex> lock(m_stop_mutex);
    m_clearing = true;
  }
  DeleteThreads(-1);
  boost::lock_guard<boost::mutex> lock(m_stop_mutex);
  m_clearing = false;
  m_listen_thread = boost::thread::id();
}

void ThreadsPoolWithStopByCondition::UnblockAfterRestart() {
  BaseThreadsPool::UnblockAfterRestart();
  boost::lock_guard<boost::mutex> lock(m_stop_mutex);
  m_stop_cond.notify_all();
}

void ThreadsPoolWithStopByCondition::WakeThread(const boost::thread::id&) {
  // Every thread waiting for work wakes; those not told to stop wait again.
  boost::lock_guard<boost::mutex> lock(m_stop_mutex);
  m_stop_cond.notify_all();
}

bool ThreadsPoolWithStopByCondition::MayDeleteThread(const boost::thread::id& id) {
  boost::lock_guard<boost::mutex> lock(m_stop_mutex);
  return m_clearing || id != m_listen_thread;
}
