// The readiness wait of the persistent pools' maintain loop.
#include "ipc/sessions/qx_ready.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/qx_exception.h"
#include "ipc/sessions/ipc_log.h"

namespace quvex {
namespace ipc {

namespace {
std::string Hex(unsigned value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}
}  // namespace

std::size_t SelectReady(QxEventList& list,
                        const base::timeout_duration_t& timeout) {
  // An empty list is refused before any poll call, so every return is either an index into a
  // non-empty list or kSelectTimedOut.
  if (list.empty()) {
    QX_IPC_LOG(base::kLogFatal,
               "::SelectReady: nothing for waiting - control fd is invalid "
               "and not IPC descriptors");
    throw base::QxParameterError("::SelectReady", "connections for waiting");
  }
  const std::size_t n = list.size();
  std::vector<struct pollfd> polled;
  polled.reserve(n);
  // QxEventEntry carries a shared pointer and cannot be handed to poll itself, so a plain pollfd
  // array is built in the same order; index i of polled always matches list[i].
  for (const QxEventEntry& entry : list) {
    struct pollfd item;
    item.fd = entry.fd;
    item.events = entry.events;
    item.revents = entry.revents;
    polled.push_back(item);
  }

  // -1 makes poll wait without limit; otherwise the microseconds are truncated to whole
  // milliseconds, e.g. 2500 µs waits 2 ms and 999 µs gives 0, a poll that returns at once.
  int milliseconds = -1;
  if (!timeout.is_pos_infinity()) {
    milliseconds = static_cast<int>(timeout.total_microseconds() / 1000);
  }

  int ready;
  for (;;) {
    // On EINTR the same millisecond count is used again, so each signal restarts the full wait;
    // errno is copied before logging so the log calls cannot change the reported error.
    ready = ::poll(polled.data(), static_cast<nfds_t>(n), milliseconds);
    if (ready >= 0) break;
    if (errno == EINTR) continue;
    const int error = errno;
    QX_IPC_LOG(base::kLogError, "multiplexor waiting for " +
                                    std::to_string(n) +
                                    " connections was failed : " +
                                    std::strerror(error));
    throw base::QxSystemError("multiplexor fails", error);
  }

  if (ready == 0) {
    QX_IPC_LOG(base::kLogDebug,
               "::SelectReady: waiting for " + std::to_string(n) +
                   " connections is timed out (timeout=" +
                   boost::posix_time::to_simple_string(timeout) + ")");
    return kSelectTimedOut;
  }

  // Only the first entry with a nonzero revents is copied back and returned; later ready entries
  // keep their old revents.
  for (std::size_t i = 0; i < n; ++i) {
    if (polled[i].revents == 0) continue;
    list[i].revents = polled[i].revents;
    QX_IPC_LOG(base::kLogDebug,
               "::SelectReady: an event(0x" +
                   Hex(static_cast<unsigned short>(polled[i].revents)) +
                   ") is occured for connection(fd=" +
                   std::to_string(list[i].fd) + ")");
    return i;
  }
  // Reached only when poll reported a positive count while every revents is 0.
  throw base::QxException(
      "::SelectReady - poller method doesn't return ready connections");
}

}  // namespace ipc
}  // namespace quvex
