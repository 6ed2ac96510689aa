// Timeout: descriptor waits in one-second slices with the pool's pause check.
#include "framework/descriptor_timeout.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "base/qx_log.h"
#include "framework/threads_pool.h"

using quvex::base::kLogError;
using quvex::base::Log;

Timeout::Timeout(time_t end, int seconds) : m_end(end), m_seconds(seconds) {}

Timeout::~Timeout() = default;

int Timeout::SecondsLeft() {
  const time_t now = ::time(nullptr);
  // An end at or before now gives 0, which WaitDescriptor turns into one poll that does not wait.
  if (m_end <= now) return 0;
  const time_t left = m_end - now;
  // time_t may be wider than int, so a distant end is clamped to INT_MAX seconds.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool Timeout::BlockForRead(int fd, BaseThreadsPool* pool) { return Block(fd, pool, true); }

bool Timeout::BlockForWrite(int fd, BaseThreadsPool* pool) { return Block(fd, pool, false); }

bool Timeout::Block(int fd, BaseThreadsPool* pool, bool read) {
  const int result = WaitDescriptor(fd, SecondsLeft(), pool, read);
  if (result > 0) return true;
  // errno is taken before the log call, which could change it.
  const int error = errno;
  if (Log.IsErrorEnabled()) {
    const char* direction = read ? "read" : "write";
    const std::string text =
        result == 0 ? std::string("timeout error for ") + direction + " (timeout = " +
                          std::to_string(m_seconds) + " sec)"
                    : std::string(read ? "BlockForRead" : "BlockForWrite") +
                          ":: error in select: " + std::strerror(error);
    Log.Write(kLogError, text.c_str());
  }
  return false;
}

int WaitDescriptor(int fd, int seconds, BaseThreadsPool* pool, bool read) {
  if (fd < 0) {
    if (Log.IsErrorEnabled()) Log.Write(kLogError, read ? "readable_timeo: fd<0" : "writable_timeo: fd<0");
    return -1;
  }
  pollfd watched{fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
  if (pool == nullptr) {
    // Seconds become milliseconds, clamped: 5 gives 5000, and anything above INT_MAX/1000 waits
    // INT_MAX milliseconds.
    const int wait_ms = seconds < 0 ? -1 : (seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000);
    for (;;) {
      const int result = ::poll(&watched, 1, wait_ms);
      // An interrupted poll is started again with the whole wait, not the rest of it.
      if (result < 0 && errno == EINTR) continue;
      return result;
    }
  }
  // Slices of one second, so that a blocked pool can hold this thread; the
  // time held does not count against the limit.
  const int slice_ms = seconds != 0 ? 1000 : 0;
  // Only empty slices are counted: with seconds 3 the third empty poll returns 0, however long
  // PauseIfBlocked held the thread between them.
  int empty_slices = 0;
  for (;;) {
    const int result = ::poll(&watched, 1, slice_ms);
    if (result < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // With seconds 0 the single poll decides, and the pause check never runs.
    if (result > 0 || seconds == 0) return result;
    pool->PauseIfBlocked();
    // A negative limit never reaches the count, so such a wait never times out.
    if (seconds > 0 && ++empty_slices >= seconds) return 0;
  }
}
