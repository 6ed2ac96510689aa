// JobPool: a thread pool of the framework whose workers take jobs from an
// unbounded queue, the smallest complete user of ThreadsPoolWithStopByCondition.
//
// The test daemon runs its scan jobs on it and the pool tests drive it
// in-process. A worker's loop is the one the framework expects: SetMeFree, wait
// for a job (stop check before each wait, idle timeout above the minimum),
// SetMeBusy, run the job. A job that throws a std::exception is reported to the
// error handler and the worker goes on; QxThreadExitException passes through.
// The workers whose idle time ran out and that the pool kept for its minimum
// are counted, for the tests to wait for.
//
// The queue lives in a base class constructed before the pool and destroyed
// after it, so the pool's stop condition outlives every use; the destructor
// stops the workers before anything else goes. Jobs still queued are dropped.
//
// Thread-safety: Push and Queued from any thread; the pool operations as
// BaseThreadsPool states. Lock order: the queue mutex before the pool mutex.
#ifndef QUVEX_TESTS_STANDINS_TESTDAEMON_JOB_POOL_H_
#define QUVEX_TESTS_STANDINS_TESTDAEMON_JOB_POOL_H_

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "framework/threads_pool.h"

namespace testdaemon {

// The queue part, a base of JobPool so that it is built first and goes last.
struct JobQueue {
  typedef std::function<void()> Job;
  std::deque<Job> m_jobs;
  boost::mutex m_mutex;
  boost::condition_variable_any m_cond;
};

class JobPool : private JobQueue, public ThreadsPoolWithStopByCondition {
 public:
  typedef JobQueue::Job Job;
  typedef std::function<void(const std::string&)> ErrorHandler;

  explicit JobPool(ErrorHandler on_error = ErrorHandler())
      : ThreadsPoolWithStopByCondition(0, m_mutex, m_cond), m_on_error(std::move(on_error)) {}
  ~JobPool() override { ClearPool(); }

  void Push(Job job) {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    m_cond.notify_one();
  }

  std::size_t Queued() {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return m_jobs.size();
  }

  // Workers whose idle time ran out, kept for the pool's minimum, so far.
  int KeptAtIdleTimeout() const { return m_kept_at_idle_timeout; }

 protected:
  void MainInfiniteCycle() override {
    for (;;) {
      SetMeFree();
      Job job = Pop();
      SetMeBusy();
      try {
        job();
      } catch (const std::exception& e) {
        if (m_on_error) m_on_error(e.what());
      }
    }
  }

 private:
  // The oldest job; ends the calling worker when it is told to stop or its
  // idle time runs out first.
  Job Pop() {
    int idle_seconds = GetIdleTimeout();
    const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(idle_seconds);
    boost::unique_lock<boost::mutex> lock(m_mutex);
    while (m_jobs.empty()) {
      CheckForStop();
      if (idle_seconds == 0) {
        m_cond.wait(lock);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        m_cond.timed_wait(lock, boost::posix_time::milliseconds(left.count()));
      } else {
        lock.unlock();
        ExitOnIdleTimeout();
        idle_seconds = 0;  // kept for the pool's minimum
        ++m_kept_at_idle_timeout;
        lock.lock();
      }
    }
    Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    return job;
  }

  ErrorHandler m_on_error;
  std::atomic<int> m_kept_at_idle_timeout{0};
};

}  // namespace testdaemon

#endif  // QUVEX_TESTS_STANDINS_TESTDAEMON_JOB_POOL_H_
