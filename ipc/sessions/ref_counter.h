// RefCounter: a count of running operations with a cancel flag.
//
// One thread can refuse new operations (set the cancel flag) and wait until
// the running ones have ended. Sessions count their Execute calls in one.
//
// Thread-safety: safe for concurrent use; every field is guarded by m_mutex
// and every decrement wakes all waiters (when there are any). The waits are interruption points of
// the thread library. Abandon is for a forked child only (see below).
#ifndef QUVEX_IPC_SESSIONS_REF_COUNTER_H_
#define QUVEX_IPC_SESSIONS_REF_COUNTER_H_

#include <memory>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

namespace quvex {
namespace base {
class QxTime;
}  // namespace base

namespace ipc {

class RefCounter {
 public:
  RefCounter();
  RefCounter(const RefCounter&) = delete;
  RefCounter& operator=(const RefCounter&) = delete;

  // Counts one more operation. Throws QxThreadCanceled ("RefCounter") when
  // the counter is cancelled; with a non-zero limit it first waits while the
  // count is at least the limit.
  void Acquire(int limit);
  // One operation less (never below 0); wakes every waiter.
  void Release();
  // Count 0, not cancelled.
  void Reset();
  // Not cancelled; the count stays (operations still running are counted
  // down when they end).
  void ClearCancel();
  // Sets the cancel flag to `cancel`, then waits until the count equals
  // `target`: true when it does, false when the absolute deadline passes
  // first. An undefined deadline waits without limit.
  bool Wait(const base::QxTime& deadline, int target, bool cancel);
  // The same without a deadline; returns true.
  bool Wait(int target, bool cancel);

  int Count() const;
  bool IsCancelled() const;

  // For a forked child that inherited the counter from a process where
  // threads may have waited on it: the destructor then leaves the condition
  // undestroyed (destroying a condition waits for waiters that do not exist
  // in the child). Nothing may use the counter afterwards.
  void Abandon();

 private:
  std::unique_ptr<boost::condition_variable_any> m_cond;
  mutable boost::mutex m_mutex;
  int m_count;
  int m_waiters;  // threads inside a wait
  bool m_cancelled;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_REF_COUNTER_H_
