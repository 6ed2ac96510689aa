// QxMultiEvent (see qx_event.h).
#include "base/qx_event.h"

#include <cstdio>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "base/qx_posix_time.h"

namespace quvex {
namespace base {

const boost::any kEventEmptyArg;

namespace {

// Cast through uint32_t so a negative code prints as its 32-bit pattern, e.g. -1 as ffffffff.
std::string Hex(int code) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(static_cast<uint32_t>(code)));
  return buf;
}

// Writes without checking the level; every caller checks IsDebugEnabled first, which also skips
// building the string.
void Debug(const std::string& text) { IpcLog().Write(kLogDebug, text.c_str()); }

}  // namespace

QxMultiEvent::QxMultiEvent(const char* name) : QxMultiEvent(std::string(name)) {}

QxMultiEvent::QxMultiEvent(const std::string& name)
    : m_pending(EventNone),
      m_waiters(0),
      m_stop(false),
      m_callers(0),
      m_name(name),
      m_broadcast(EventNone) {
  if (IpcLog().IsDebugEnabled()) {
    Debug("the '" + m_name + "' event has been created");
  }
}

// m_stop is set under the mutex, so any later WaitImpl returns EventDestroy at once. m_pending is
// overwritten only when some thread sleeps.
QxMultiEvent::~QxMultiEvent() {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  m_stop = true;
  if (m_waiters != 0) {
    if (IpcLog().IsDebugEnabled()) {
      Debug("the '" + m_name + "' event was deleting (waiters=" +
            std::to_string(m_waiters) + ")...");
    }
    m_pending = EventDestroy;
    m_cond.notify_all();
  }
  // Every thread inside a wait leaves with EventDestroy; each takes its count
  // back under m_mutex as its last use of this object.
  while (m_callers.load() != 0) m_all_left.wait(lock);
  if (IpcLog().IsDebugEnabled()) {
    Debug("the '" + m_name + "' event has been deleted");
  }
}

// Replaces any unclaimed pending value. The waiter that takes it zeroes its code, so no other
// waiter takes the same value.
void QxMultiEvent::Set(const Value& value) {
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_pending = value;
    m_cond.notify_one();
  }
  if (IpcLog().IsDebugEnabled()) {
    Debug("the '" + m_name + "' event has been set with value = 0x" + Hex(value.code));
  }
}

void QxMultiEvent::Broadcast(const Value& value) {
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    // Clearing m_receivers lets every thread take this broadcast once, including threads that took
    // the previous one. A thread stays in m_receivers until the next Broadcast, so its later waits
    // skip this value.
    m_broadcast = value;
    m_receivers.clear();
    m_cond.notify_all();
  }
  if (IpcLog().IsDebugEnabled()) {
    Debug("the '" + m_name + "' event has been broadcasted with value = 0x" +
          Hex(value.code));
  }
}

QxMultiEvent::Value QxMultiEvent::WaitFor(const std::set<int>& codes,
                                          const QxTime& deadline) {
  return WaitImpl(&codes, deadline);
}

QxMultiEvent::Value QxMultiEvent::Wait(const QxTime& deadline) {
  return WaitImpl(nullptr, deadline);
}

uint32_t QxMultiEvent::Waiters() const {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_waiters;
}

// Code 0 means nothing is set; a null set accepts any other code. With codes {3}, code 3 is
// accepted and 4 is not.
bool QxMultiEvent::Accepts(const std::set<int>* codes, int code) const {
  return code != 0 && (codes == nullptr || codes->count(code) != 0);
}

QxMultiEvent::Value QxMultiEvent::WaitImpl(const std::set<int>* codes,
                                           const QxTime& deadline) {
  // Used only by deadline.TimeLeftFrom in the timeout log line.
  const QxTime start;
  m_callers.fetch_add(1);
  boost::unique_lock<boost::mutex> lock(m_mutex);
  // Declared after the lock, so it runs first on every way out (returns,
  // QxTimedOut, an interruption): the count is taken back while the mutex is
  // still held, and the destructor is told when it waits for the last one.
  struct CallerExit {
    QxMultiEvent* event;
    ~CallerExit() {
      event->m_callers.fetch_sub(1);
      if (event->m_stop) event->m_all_left.notify_all();
    }
  } caller_exit{this};

  if (m_stop) return EventDestroy;

  const boost::thread::id self = boost::this_thread::get_id();
  bool timed_out = false;
  bool take_broadcast = false;
  bool take_pending = false;
  for (;;) {
    take_pending = Accepts(codes, m_pending.code);
    take_broadcast = Accepts(codes, m_broadcast.code) && m_receivers.count(self) == 0;
    if (take_pending || take_broadcast || timed_out || m_stop) break;
    // Counts this thread in m_waiters only while it sleeps on m_cond. The destructor reads that
    // count to decide whether to post EventDestroy.
    struct WaiterCount {
      uint32_t& count;
      explicit WaiterCount(uint32_t& c) : count(c) { ++count; }
      ~WaiterCount() { --count; }
    } waiting(m_waiters);
    if (deadline.IsUndefined()) {
      m_cond.wait(lock);
    } else {
      timed_out = !m_cond.timed_wait(lock, PosixTimeOf(deadline));
    }
  }

  // A stop wins over a timeout and over any value that is ready.
  if (m_stop) return EventDestroy;
  if (timed_out) {
    if (IpcLog().IsDebugEnabled()) {
      Debug("the '" + m_name + "' event has been timed out (wait for = " +
            deadline.TimeLeftFrom(start).ToString() + ")");
    }
    throw QxTimedOut("the '" + m_name + "' event", deadline);
  }
  // When both values are acceptable the broadcast is returned, and the pending value stays for
  // another waiter.
  Value result = take_broadcast ? m_broadcast : m_pending;
  if (IpcLog().IsDebugEnabled()) {
    Debug("the " + std::string(take_broadcast ? "broadcast" : "") + "'" + m_name +
          "' event has been received with value=0x" + Hex(result.code));
  }
  // A broadcast is marked taken for this thread only and stays available to others. A pending
  // value is consumed by zeroing its code.
  if (take_broadcast) {
    m_receivers.insert(self);
  } else {
    m_pending.code = 0;
  }
  return result;
}

}  // namespace base
}  // namespace quvex
