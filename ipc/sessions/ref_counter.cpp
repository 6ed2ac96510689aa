// The running-call counter of the sessions and pools.
#include "ipc/sessions/ref_counter.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/locks.hpp>

#include "base/qx_exception.h"
#include "base/qx_posix_time.h"
#include "base/qx_time.h"

namespace quvex {
namespace ipc {

namespace {
const char kCancelPlace[] = "RefCounter";

// Counts a thread inside a wait, however the wait ends (an interruption
// included); the counter's mutex is held whenever the count changes.
class Waiting {
 public:
  explicit Waiting(int& waiters) : m_waiters(waiters) { ++m_waiters; }
  ~Waiting() { --m_waiters; }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  int& m_waiters;
};

}  // namespace

RefCounter::RefCounter()
    : m_cond(new boost::condition_variable_any), m_count(0), m_waiters(0), m_cancelled(false) {}

void RefCounter::Abandon() { m_cond.release(); }

void RefCounter::Acquire(int limit) {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  if (m_cancelled) throw base::QxThreadCanceled(kCancelPlace);
  if (limit != 0) {
    while (m_count >= limit) {
      Waiting waiting(m_waiters);
      m_cond->wait(lock);
      if (m_cancelled) throw base::QxThreadCanceled(kCancelPlace);
    }
  }
  ++m_count;
}

void RefCounter::Release() {
  // Notified under the lock: a waiter that sees the count it waits for may
  // destroy the counter (a session's destructor) as soon as it gets the lock.
  // Only when somebody waits: on the common path (a call ending while
  // nobody closes the session) nothing is woken.
  boost::lock_guard<boost::mutex> lock(m_mutex);
  if (m_count > 0) --m_count;
  if (m_waiters > 0) m_cond->notify_all();
}

void RefCounter::Reset() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  m_count = 0;
  m_cancelled = false;
}

void RefCounter::ClearCancel() {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  m_cancelled = false;
}

bool RefCounter::Wait(const base::QxTime& deadline, int target, bool cancel) {
  if (deadline.IsUndefined()) return Wait(target, cancel);
  const boost::posix_time::ptime until = base::PosixTimeOf(deadline);
  boost::unique_lock<boost::mutex> lock(m_mutex);
  m_cancelled = cancel;
  while (m_count != target) {
    Waiting waiting(m_waiters);
    if (!m_cond->timed_wait(lock, until)) return m_count == target;
  }
  return true;
}

bool RefCounter::Wait(int target, bool cancel) {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  m_cancelled = cancel;
  while (m_count != target) {
    Waiting waiting(m_waiters);
    m_cond->wait(lock);
  }
  return true;
}

int RefCounter::Count() const {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_count;
}

bool RefCounter::IsCancelled() const {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_cancelled;
}

}  // namespace ipc
}  // namespace quvex
