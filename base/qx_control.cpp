// QxControl (see qx_control.h).
#include "base/qx_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/qx_exception.h"
#include "base/qx_log.h"

namespace quvex {
namespace base {

namespace {

// The byte written per command; the reader ignores its value.
constexpr char kCommandByte = '7';

// Uses the GNU strerror_r, whose returned pointer may be buf or a static string; either is copied
// into the result before buf goes out of scope.
std::string SystemText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof(buf)));
}

// Lower-case hex without a prefix, so callers add "0x". Through the unsigned cast a negative code
// prints as its bit pattern, e.g. -1 as ffffffff.
std::string Hex(int code) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(code));
  return buf;
}

}  // namespace

QxControl::QxControl(const std::string& name)
    : m_read_fd(-1), m_write_fd(-1), m_name(name) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    // Saved first, because the log calls below may overwrite errno before it reaches the
    // exception.
    const int err = errno;
    if (IpcLog().IsFatalEnabled()) {
      IpcLog().Write(kLogFatal, ("QxControl(" + m_name +
                                 ")::ctor - cannot create control pipe - " +
                                 SystemText(err)).c_str());
    }
    throw QxSystemError("QxControl(" + m_name + ")::ctor - cannot create pipe", err);
  }
  // The ends are stored only once pipe2 has succeeded. On failure the constructor throws, so no
  // object exists and no destructor runs.
  m_read_fd = fds[0];
  m_write_fd = fds[1];
}

QxControl::~QxControl() {
  // One close per end: on Linux the descriptor is gone even when close fails,
  // and a retry could close a descriptor another thread has just opened.
  for (int* fd : {&m_read_fd, &m_write_fd}) {
    if (*fd == -1) continue;
    if (close(*fd) != 0 && IpcLog().IsErrorEnabled()) {
      const int err = errno;
      IpcLog().Write(kLogError, ("QxControl(" + m_name +
                                 ")::dtor - cannot delete control pipe - " +
                                 SystemText(err)).c_str());
    }
    *fd = -1;
  }
}

int QxControl::ReadDescriptor() const { return m_read_fd; }

bool QxControl::Send(const int& code) {
  const int cmd = code;
  // The debug line is written before the mutex is taken, so logging does not hold up other senders
  // or the reader.
  if (IpcLog().IsDebugEnabled()) {
    IpcLog().Write(kLogDebug, ("QxControl(" + m_name + "): set cmd to 0x" +
                               Hex(cmd) + "...").c_str());
  }
  boost::lock_guard<boost::mutex> lock(m_mutex);
  // Only the newest code is compared. A, B, A queues three entries, while A, A queues one, and
  // each entry keeps exactly one byte in the pipe.
  if (!m_queue.empty() && m_queue.back() == cmd) {
    if (IpcLog().IsDebugEnabled()) {
      IpcLog().Write(kLogDebug, ("QxControl(" + m_name + "): skip sending 0x" +
                                 Hex(cmd) + ": already in queue").c_str());
    }
    return true;
  }
  m_queue.push_back(cmd);
  for (;;) {
    if (write(m_write_fd, &kCommandByte, 1) == 1) break;
    const int err = errno;
    // EINTR and EAGAIN retry the same one-byte write. Any other error undoes the push below, so
    // queue entries and pipe bytes still match one to one.
    if (err == EINTR || err == EAGAIN) continue;
    if (IpcLog().IsFatalEnabled()) {
      IpcLog().Write(kLogFatal, ("QxControl(" + m_name +
                                 "): - can`t write command to control pipe - " +
                                 SystemText(err)).c_str());
    }
    m_queue.pop_back();
    throw QxSystemError("QxControl(" + m_name +
                            "): - can`t write command to control pipe",
                        err);
  }
  return true;
}

int QxControl::TakeOne() {
  // Checked before any read, so an empty queue never blocks on the pipe.
  if (m_queue.empty()) {
    throw QxThreadCanceled("QxPersistentPoolManager::Maintain terminate by emty queue");
  }
  const int cmd = m_queue.front();
  m_queue.pop_front();
  for (;;) {
    char byte;
    const ssize_t n = read(m_read_fd, &byte, 1);
    if (n == 1) break;
    // End of file means the write end is gone: a broken pipe, not a retry.
    const int err = n == 0 ? EPIPE : errno;
    // Only a failed read retries; end of file (n == 0) goes straight to the throw with EPIPE.
    if (n < 0 && (err == EINTR || err == EAGAIN)) continue;
    if (IpcLog().IsFatalEnabled()) {
      IpcLog().Write(kLogFatal, ("QxControl(" + m_name +
                                 "): - can`t read command to control pipe - " +
                                 SystemText(err)).c_str());
    }
    // Put back at the front, so the queue order is the same as before the call.
    m_queue.push_front(cmd);
    throw QxSystemError("QxControl(" + m_name +
                            "): - can`t read command to control pipe",
                        err);
  }
  return cmd;
}

// The lock covers only TakeOne; both debug lines run outside it.
int QxControl::Read() {
  if (IpcLog().IsDebugEnabled()) {
    IpcLog().Write(kLogDebug, "QxControl: read command...");
  }
  int cmd;
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    cmd = TakeOne();
  }
  if (IpcLog().IsDebugEnabled()) {
    IpcLog().Write(kLogDebug, ("QxControl(" + m_name + "): got cmd = 0x" +
                               Hex(cmd)).c_str());
  }
  return cmd;
}

// The mutex is held across the whole loop, so no Send can add a code while it runs. A failed read
// throws out of the loop with that code still queued.
void QxControl::Clear() {
  if (IpcLog().IsDebugEnabled()) {
    IpcLog().Write(kLogDebug, ("QxControl(" + m_name + "): clear...").c_str());
  }
  boost::lock_guard<boost::mutex> lock(m_mutex);
  while (!m_queue.empty()) TakeOne();
}

}  // namespace base
}  // namespace quvex
