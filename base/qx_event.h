// QxMultiEvent: a named event through which threads hand each other small
// values {code, argument}.
//
// A value is either set for one consumer (Set) or broadcast (Broadcast) so
// that every thread receives it once, including threads that start waiting
// after the broadcast, until the next broadcast replaces it. A waiter names
// the codes it accepts (WaitFor) or takes any (Wait), and waits until a value
// arrives or its deadline passes (QxTimedOut). A value set or broadcast before
// anybody waits is not lost. The base defines codes 0 (none), 1 (the event is
// being destroyed) and 2; users define their own codes from 257 on.
//
// Destruction releases every thread that waits: each returns EventDestroy
// (code 1), and the destructor returns only after every thread inside a wait
// has left it, so no waiter touches freed memory.
//
// Every step is logged at DEBUG on the "ipc" channel.
//
// Thread-safety: safe for concurrent use. All members are guarded by
// m_mutex; the Set/Broadcast log lines are written after it is released. The
// destructor must not run in a thread that waits on the same event, and no
// thread may start a wait once the destructor has returned.
#ifndef QUVEX_BASE_QX_EVENT_H_
#define QUVEX_BASE_QX_EVENT_H_

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include <boost/any.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "base/qx_time.h"

namespace quvex {
namespace base {

class QxMultiEvent {
 public:
  // A value handed through the event; copying it clones the argument. The
  // argument belongs to the code's owner; the event never looks into it.
  struct Value {
    int code;
    boost::any argument;
  };

  explicit QxMultiEvent(const char* name);
  explicit QxMultiEvent(const std::string& name);
  ~QxMultiEvent();

  QxMultiEvent(const QxMultiEvent&) = delete;
  QxMultiEvent& operator=(const QxMultiEvent&) = delete;

  // Replaces the pending value (an unconsumed one is lost) and wakes one
  // waiter.
  void Set(const Value& value);
  // Replaces the broadcast value, forgets who received the previous one and
  // wakes every waiter.
  void Broadcast(const Value& value);
  // Waits for a value whose code is in codes (WaitFor) or any value (Wait),
  // until deadline; an undefined deadline waits without limit. A broadcast
  // value is taken before a pending one. Throws QxTimedOut when the deadline
  // passes first ("the '<name>' event: timed out (deadline=<time>)"); a
  // deadline already passed still returns a value that is available at once.
  // Returns EventDestroy when the event is being destroyed.
  Value WaitFor(const std::set<int>& codes, const QxTime& deadline);
  Value Wait(const QxTime& deadline);

  // The number of threads blocked in a wait at this moment (diagnostics).
  uint32_t Waiters() const;

 private:
  Value WaitImpl(const std::set<int>* codes, const QxTime& deadline);
  bool Accepts(const std::set<int>* codes, int code) const;

  Value m_pending;        // for one consumer; code 0 when empty
  uint32_t m_waiters;     // threads blocked on m_cond
  mutable boost::mutex m_mutex;
  boost::condition_variable m_cond;  // waiters block here
  // Set once destruction has begun. The destructor then waits on m_all_left
  // until m_callers is 0: a counter (not a barrier the waiters pass after
  // unlocking) so that the last touch of the object by a waiter is the
  // release of m_mutex, which the destructor must take before it goes on.
  bool m_stop;
  boost::condition_variable m_all_left;
  // Threads inside Wait/WaitFor, counted from before they lock m_mutex, so
  // that a thread queued on the mutex when destruction begins is waited for
  // too. Incremented without the lock, decremented under it.
  std::atomic<uint32_t> m_callers;
  const std::string m_name;
  Value m_broadcast;      // code 0 when empty
  std::set<boost::thread::id> m_receivers;  // threads that got m_broadcast
};

// The codes of the base, each with the argument int 0. Each unit that
// includes this header has its own copies, built before the unit's own
// statics, so they are usable during static initialisation.
static const QxMultiEvent::Value EventNone = {0, boost::any(0)};
static const QxMultiEvent::Value EventDestroy = {1, boost::any(0)};
static const QxMultiEvent::Value EventReserved = {2, boost::any(0)};

// An empty argument; nothing uses it.
extern const boost::any kEventEmptyArg;

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_EVENT_H_
