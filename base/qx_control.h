// QxControl: a control pipe that carries small integer commands to a thread
// sleeping in poll().
//
// Send queues a command code and writes one byte into an anonymous pipe, so
// the pipe's read end becomes readable and wakes the polling thread; Read
// takes the oldest code and one byte. The code travels in the queue, never in
// the pipe. A command equal to the newest queued one is folded into it, so a
// burst of identical requests wakes the poller once. Both pipe ends are
// close-on-exec, so commands started by the process inherit neither.
//
// Invariant: every queued code has exactly one unread byte in the pipe.
//
// Thread-safety: safe for concurrent use. m_mutex guards the queue and every
// pipe read and write, so a queued code has its byte in the pipe whenever the
// mutex is free. Any thread may Send; one thread (the poller) Reads; the owner
// Clears while it stops that thread.
#ifndef QUVEX_BASE_QX_CONTROL_H_
#define QUVEX_BASE_QX_CONTROL_H_

#include <deque>
#include <string>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

namespace quvex {
namespace base {

class QxControl {
 public:
  // Creates the pipe; throws QxSystemError ("QxControl(<name>)::ctor - cannot
  // create pipe", errno) after a FATAL line when it cannot.
  explicit QxControl(const std::string& name);
  // Closes both ends; queued commands are dropped.
  ~QxControl();

  QxControl(const QxControl&) = delete;
  QxControl& operator=(const QxControl&) = delete;

  // The read end, to be polled for readability.
  int ReadDescriptor() const;
  // Queues code unless it equals the newest queued code; returns true. A
  // failed write throws QxSystemError and leaves the code unqueued.
  bool Send(const int& code);
  // The oldest queued code. An empty queue throws QxThreadCanceled
  // ("QxPersistentPoolManager::Maintain terminate by emty queue"); a failed
  // pipe read throws QxSystemError and keeps the code queued.
  int Read();
  // Drops every queued code with its byte.
  void Clear();

 private:
  // Takes the oldest code and its byte; m_mutex must be held.
  int TakeOne();

  int m_read_fd;
  int m_write_fd;
  const std::string m_name;
  std::deque<int> m_queue;  // oldest first
  boost::mutex m_mutex;
};

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_CONTROL_H_
