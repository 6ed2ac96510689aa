// Stream sockets: connect, listen, accept, send, receive and send-file under
// timeouts, with the non-blocking fast path on the caller's thread.
#include "ipc/transport/qx_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/errors.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "base/qx_descriptor.h"
#include "base/qx_fork.h"
#include "base/qx_exception.h"
#include "ipc/transport/transport_log.h"

namespace quvex {
namespace ipc {

using base::kLogDebug;
using base::kLogError;
using base::QxSystemError;
using base::QxTimedOut;
using boost::system::error_code;

namespace {

// The slice of every socket wait.
const asio_sync::timeout_duration_t kPeriod = boost::posix_time::seconds(1);
// The largest piece handed to one read or write system call.
constexpr std::size_t kMaxChunk = 65536;
// The read-ahead buffer of a connection: room for any usual reply at once.
constexpr std::size_t kReadAhead = 8192;

// Every transfer that waits on the runner takes this lock for a moment; a
// fork takes it first, so no child finds it held for good.
struct PeriodicalTag {};
std::mutex& PeriodicalLock() { return base::ForkHeldMutex<PeriodicalTag>(); }
asio_sync::periodical_func_t& PeriodicalFunction() {
  static asio_sync::periodical_func_t* function = new asio_sync::periodical_func_t;
  return *function;
}
// Both made while the process starts, before any thread could fork in the
// middle of making them.
[[maybe_unused]] const bool g_periodical_made = (PeriodicalLock(), PeriodicalFunction(), true);

// The time left of `timeout` since `start`, as the duration of run_op. It
// runs on the monotonic clock: a wall-clock reading through boost takes the
// C library's time-zone lock, which every sending and receiving thread would
// contend for.
class Deadline {
 public:
  explicit Deadline(const QxTimeout& timeout)
      : m_infinite(timeout.IsInfinite()), m_timeout(timeout.ToDuration()), m_start(std::chrono::steady_clock::now()) {}

  asio_sync::timeout_duration_t Remaining() const {
    if (m_infinite) return boost::posix_time::pos_infin;
    const asio_sync::timeout_duration_t left = m_timeout - Elapsed();
    return left.is_negative() ? boost::posix_time::microseconds(0) : left;
  }

  asio_sync::timeout_duration_t Elapsed() const {
    const auto elapsed = std::chrono::steady_clock::now() - m_start;
    return boost::posix_time::microseconds(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  }

  // True once the whole timeout has run out (never for an infinite one); a
  // timeout of 0 has run out from the start.
  bool Expired() const { return !m_infinite && Elapsed() >= m_timeout; }

 private:
  bool m_infinite;
  asio_sync::timeout_duration_t m_timeout;
  std::chrono::steady_clock::time_point m_start;
};

// Clears the opened flag when an exception leaves the scope.
class ClearOpenedOnThrow {
 public:
  explicit ClearOpenedOnThrow(QxIPC& connection) : m_connection(connection), m_exceptions(std::uncaught_exceptions()) {}
  ~ClearOpenedOnThrow() {
    if (std::uncaught_exceptions() > m_exceptions) m_connection.SetOpened(false);
  }

 private:
  QxIPC& m_connection;
  int m_exceptions;
};

// How long a transfer that would block waits for readiness on the caller's
// thread before it hands the rest to the runner. A reply usually arrives well
// within it, which saves the two thread hand-offs of the runner's wait. The
// window is short beside the one-second period, so the first periodical call
// (at one second) always falls into the runner's wait; a shutdown() of the
// descriptor from another thread (how a closing session cuts lent connections
// short) ends the caller's wait at once, like the runner's.
const asio_sync::timeout_duration_t kCallerWait = boost::posix_time::milliseconds(20);

// SendFile reads a file in pieces of this size, and SendWithFile puts a
// range of up to this size out in one write together with its prefix.
constexpr int kSendFileCopyLimit = 256 * 1024;

// Waits on the caller's thread until `fd` shows one of `events`, an error or
// a hang-up, at most until `until` (after the operation's start). True when
// the descriptor is ready and the transfer should try again; false when the
// window is over.
bool WaitOnCallerThread(int fd, short events, const Deadline& deadline, asio_sync::timeout_duration_t until) {
  for (;;) {
    const asio_sync::timeout_duration_t left = until - deadline.Elapsed();
    if (left.is_negative() || left.total_microseconds() == 0) return false;
    const int64_t micros = left.total_microseconds();
    timespec wait = {static_cast<time_t>(micros / 1000000), static_cast<long>((micros % 1000000) * 1000)};
    pollfd ready = {fd, events, 0};
    const int n = ::ppoll(&ready, 1, &wait, nullptr);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;  // the runner's wait reports what is wrong
  }
}

// The end of the caller's wait window of an operation with `deadline`.
asio_sync::timeout_duration_t CallerWaitEnd(const Deadline& deadline) {
  const asio_sync::timeout_duration_t left = deadline.Remaining();
  return deadline.Elapsed() + (left < kCallerWait ? left : kCallerWait);
}

// What is left of the first periodical slice when the runner takes over.
asio_sync::timeout_duration_t FirstPeriod(const Deadline& deadline) { return kPeriod - deadline.Elapsed(); }

// The result of a transfer whose deadline has passed (ThrowIfFailed turns it
// into QxTimedOut).
error_code TimedOut() { return error_code(ETIMEDOUT, boost::system::system_category()); }

}  // namespace

void SetPeriodicalFunction(const asio_sync::periodical_func_t& function) {
  std::lock_guard<std::mutex> guard(PeriodicalLock());
  PeriodicalFunction() = function;
}

asio_sync::periodical_func_t GetPeriodicalFunction() {
  std::lock_guard<std::mutex> guard(PeriodicalLock());
  return PeriodicalFunction();
}

void ThrowIfFailed(const char* where, const error_code& result, const QxTimeout& timeout) {
  if (!result) return;
  if (result.value() == ETIMEDOUT && result.category() == boost::system::system_category()) {
    throw QxTimedOut(where, timeout);
  }
  if (result == boost::asio::error::eof) throw QxPeerClosedError(where);
  throw QxSystemError(where, result.value());
}

namespace {

// Runs `op` on the runner for the rest of an operation that would block. The
// descriptor is registered with the runner's reactor only for the length of
// such a hand-off, through an asio object made for it: a registered
// descriptor wakes the runner thread at every arrival of data and every freed
// send buffer, whether an operation waits for them or not, which would cost a
// thread wake-up per reply on the common path that never hands off; and an
// object made now always belongs to the runner's current context, also in a
// forked child (which gets a context of its own). A failed registration is the
// operation's result. asio puts the descriptor into non-blocking mode for its
// operations and leaves it so; a connection whose reads wait (see
// EnableWaitingReads) gets its blocking mode back when the hand-off ends.
template <class Op>
void RunOnRunner(io_service_runner_t& runner, int fd, error_code& result, const Op& op,
                 asio_sync::timeout_duration_t timeout, const asio_sync::periodical_func_t& periodical,
                 asio_sync::timeout_duration_t first_period) {
  if (fd < 0) {
    result = error_code(EBADF, boost::system::system_category());
    return;
  }
  const int mode = ::fcntl(fd, F_GETFL);
  boost::asio::posix::stream_descriptor descriptor(runner.GetService());
  descriptor.assign(fd, result);
  if (result) return;
  struct Unregister {
    boost::asio::posix::stream_descriptor& descriptor;
    int fd;
    bool blocking;
    ~Unregister() {
      if (descriptor.is_open()) descriptor.release();
      int off = 0;
      if (blocking) ::ioctl(fd, FIONBIO, &off);
    }
  } unregister{descriptor, fd, mode >= 0 && (mode & O_NONBLOCK) == 0};
  asio_sync::run_op(result, descriptor, op, timeout, periodical, kPeriod, first_period);
}

// The readable wait of WaitReadable and Accept, within `deadline`. The
// reactor can report a readiness that is gone again by the time the wait has
// begun (an edge it collected earlier, such as the hang-up that a socket
// shows before it listens), so only a readiness that poll() confirms ends the
// wait; anything else waits again for the rest of the time.
void WaitForReadable(QxSocket& socket, const QxTimeout& timeout, const Deadline& deadline) {
  if (socket.GetHandle() == -1) throw QxIpcErrorClosed("Socket::WaitReadable for ", &socket, "- closed");
  try {
    for (;;) {
      pollfd ready = {socket.GetHandle(), POLLIN, 0};
      if (::poll(&ready, 1, 0) == 1) return;
      error_code result;
      RunOnRunner(*socket.GetRunner(), socket.GetHandle(), result, asio_sync::op_wait_read(), deadline.Remaining(),
                  asio_sync::periodical_func_t(), kPeriod);
      ThrowIfFailed("QxSocket::WaitReadable", result, timeout);
    }
  } catch (const std::exception& e) {
    IpcLogAt(kLogError, [&] { return std::string("WaitReadable error: ") + e.what(); });
    throw;
  }
}

}  // namespace

QxSocket::QxSocket(std::shared_ptr<io_service_runner_t> runner)
    : QxIPC(std::move(runner)) {}

QxSocket::~QxSocket() { QxSocket::Close(); }

int QxSocket::GetHandle() const { return m_fd; }

void QxSocket::Close() {
  DropAhead();
  m_waitingReads = false;
  if (m_fd == -1) return;
  // Once only: on Linux the number is gone even when close() fails.
  ::close(m_fd);
  m_fd = -1;
  SetOpened(false);
}

std::shared_ptr<QxSocketAddress> QxSocket::LocalSocketAddress() const {
  return std::dynamic_pointer_cast<QxSocketAddress>(GetLocalAddress());
}

std::shared_ptr<QxSocketAddress> QxSocket::RemoteSocketAddress() const {
  return std::dynamic_pointer_cast<QxSocketAddress>(GetRemoteAddress());
}

void QxSocket::AssignNew(int fd) {
  try {
    Assign(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

void QxSocket::Assign(int fd) {
  if (fd < 0) throw boost::system::system_error(error_code(EBADF, boost::system::system_category()), "assign");
  if (m_fd != -1) throw boost::system::system_error(boost::asio::error::already_open, "assign");
  DropAhead();
  m_waitingReads = false;
  m_fd = fd;
}

void QxSocket::EnableWaitingReads() {
  const int64_t micros = kCallerWait.total_microseconds();
  const timeval window = {static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  int off = 0;
  m_waitingReads = m_fd != -1 && ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &window, sizeof window) == 0 &&
                   ::ioctl(m_fd, FIONBIO, &off) == 0;
}

void QxSocket::InheritOptions(const QxSocket&) { ApplyOptions(); }

bool QxSocket::ApplyOptions() {
  if (GetHandle() == -1) {
    IpcLogAt(kLogDebug, [] { return std::string("Socket::ApplyOptions - handle is invalid"); });
    return false;
  }
  SetOption(SO_REUSEADDR, 1);
  SetNonBlocking();
  return true;
}

void QxSocket::SetOption(int option, int value) {
  if (::setsockopt(GetHandle(), SOL_SOCKET, option, &value, sizeof(value)) < 0) {
    throw QxSystemError(
        "Socket::SetOption(" + std::to_string(option) + "," + std::to_string(value) + ") setsockopt failed", errno);
  }
}

void QxSocket::SetNonBlocking() {
  const int flags = m_fd == -1 ? -1 : ::fcntl(m_fd, F_GETFL, 0);
  if (flags < 0 || (!(flags & O_NONBLOCK) && ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) < 0)) {
    const error_code ec(m_fd == -1 ? EBADF : errno, boost::system::system_category());
    throw boost::system::system_error(ec, "native_non_blocking");
  }
}

bool QxSocket::GetLocalSocketAddress() {
  if (GetHandle() == -1) {
    IpcLogAt(kLogError, [] { return std::string("GetLocalSocketAddress: handle is invalid"); });
    return false;
  }
  QxIpcAddressPtr local = GetLocalAddress();
  return local && local->GetLocalSocketAddress(GetHandle());
}

bool QxSocket::GetRemoteSocketAddress() {
  if (GetHandle() == -1) {
    IpcLogAt(kLogError, [] { return std::string("GetRemoteSocketAddress: handle is invalid"); });
    return false;
  }
  QxIpcAddressPtr remote = GetRemoteAddress();
  if (!remote || !remote->GetRemoteSocketAddress(GetHandle())) return false;
  if (!IsOpened()) SetOpened(true);
  return true;
}

void QxSocket::VerifyPeer() {}

void QxSocket::Listen(int backlog) {
  if (::listen(GetHandle(), backlog) == 0) {
    SetListening(true);
    return;
  }
  const int err = errno;
  IpcLogAt(kLogError, [&] {
    return "listen error for " + ToString() + "/" + std::to_string(backlog) + ": " + strerror(err);
  });
  throw QxSystemError("Socket::Listen", err);
}

void QxSocket::WaitReadable(const QxTimeout& timeout) {
  if (Buffered() > 0) return;
  WaitForReadable(*this, timeout, Deadline(timeout));
}

std::shared_ptr<QxIPC> QxSocket::Accept(int backlog, const QxTimeout& timeout) {
  if (!IsServerSide()) {
    if (!GetLocalAddress()) {
      IpcLogAt(kLogDebug, [] { return std::string("Socket::Accept failed because cannot get local address"); });
      throw QxIpcError("Socket::Accept", this, "cannot get local address");
    }
    SetServerSide(true);
    if (!Create()) {
      Close();
      return nullptr;
    }
    Listen(backlog);
  }
  const Deadline deadline(timeout);

  // Sized for any peer the kernel may report (a bound UNIX client included).
  sockaddr_storage peer;
  socklen_t peer_length;
  int fd;
  for (;;) {
    WaitForReadable(*this, timeout, deadline);
    do {
      std::memset(&peer, 0, sizeof(peer));
      peer_length = sizeof(peer);
      fd = ::accept4(GetHandle(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) break;
    const int err = errno;
    // The queued connection is gone again (reset by its client, or taken by
    // another process that shares the listener): wait for the next one.
    if (err == EAGAIN || err == EWOULDBLOCK) continue;
    IpcLogAt(kLogError, [&] { return "accept at " + ToString() + " failed: " + strerror(err); });
    throw QxSystemError("Socket::Accept", err);
  }

  std::shared_ptr<QxSocket> accepted = std::dynamic_pointer_cast<QxSocket>(NewConnection());
  accepted->AssignNew(fd);
  accepted->SetOpened(true);
  accepted->SetListening(false);
  accepted->InheritOptions(*this);
  // The accepted connection shows the listener's address as its local end.
  if (QxIpcAddressPtr local = GetLocalAddress()) accepted->SetLocalAddress(QxIpcAddressPtr(local->Clone()));
  if (QxIpcAddressPtr local = accepted->GetLocalAddress()) local->BuildSpec();
  if (QxIpcAddressPtr remote = accepted->GetRemoteAddress()) {
    remote->SetSockaddr(&peer, static_cast<int>(std::min<socklen_t>(peer_length, sizeof(peer))));
  }
  return accepted;
}

bool QxSocket::Connect(const QxTimeout& timeout) {
  const QxIpcAddressPtr remote = GetRemoteAddress();
  if (!remote) {
    IpcLogAt(kLogDebug, [] { return std::string("Socket::Connect failed because cannot get remote address"); });
    throw QxIpcError("Socket::Connect", this, "cannot get remote address");
  }
  SetServerSide(false);
  if (!Create()) {
    Close();
    return false;
  }
  const QxIpcAddressPtr local = GetLocalAddress();
  const int domain = local ? local->GetDomain() : QxIpcAddress::kDomainNone;
  const std::shared_ptr<QxSocketAddress> target = RemoteSocketAddress();
  if ((domain == QxIpcAddress::kDomainUnix || domain == QxIpcAddress::kDomainInet) &&
      (!target || remote->GetDomain() != domain)) {
    throw std::domain_error("QxSocket::Connect: the remote address is not of the domain " + std::to_string(domain));
  }

  const Deadline deadline(timeout);
  error_code result;
  if (domain == QxIpcAddress::kDomainUnix) {
    typedef boost::asio::local::stream_protocol protocol;
    protocol::endpoint endpoint;
    std::memcpy(endpoint.data(), target->GetSockaddr(), target->GetSockaddrLength());
    endpoint.resize(target->GetSockaddrLength());
    result = asio_sync::op_connect<protocol>::start_connect(GetHandle(), endpoint);
    if (result == boost::asio::error::in_progress) {
      RunOnRunner(*GetRunner(), GetHandle(), result, asio_sync::op_connect<protocol>(endpoint, true),
                  deadline.Remaining(), GetPeriodicalFunction(), kPeriod);
    }
  } else if (domain == QxIpcAddress::kDomainInet) {
    typedef boost::asio::ip::tcp protocol;
    protocol::endpoint endpoint;
    std::memcpy(endpoint.data(), target->GetSockaddr(), target->GetSockaddrLength());
    endpoint.resize(target->GetSockaddrLength());
    result = asio_sync::op_connect<protocol>::start_connect(GetHandle(), endpoint);
    if (result == boost::asio::error::in_progress) {
      RunOnRunner(*GetRunner(), GetHandle(), result, asio_sync::op_connect<protocol>(endpoint, true),
                  deadline.Remaining(), GetPeriodicalFunction(), kPeriod);
    }
  } else {
    throw std::domain_error("QxSocket::Connect: unknown domain: " + std::to_string(domain));
  }
  ThrowIfFailed("QxSocket::Connect", result, timeout);

  GetLocalSocketAddress();
  VerifyPeer();
  EnableWaitingReads();
  SetOpened(true);
  IpcLogAt(kLogDebug, [&] { return "Socket::Connect done for " + ToString(); });
  return true;
}

void QxSocket::Send(boost::asio::const_buffer buffer, const QxTimeout& timeout) {
  ClearOpenedOnThrow clear_opened(*this);
  const Deadline deadline(timeout);
  const char* data = static_cast<const char*>(buffer.data());
  std::size_t left = buffer.size();
  error_code result;
  std::optional<asio_sync::timeout_duration_t> caller_wait_end;
  // Fast path: as much as the socket takes now, without a hand-off. MSG_NOSIGNAL
  // keeps a peer that has gone from raising SIGPIPE in the caller's thread.
  // The deadline is looked at before every write, not only before a wait: a
  // peer that always has room (or, for Receive, always has bytes) must not
  // keep an exchange going past its end.
  while (left > 0) {
    if (deadline.Expired()) {
      result = TimedOut();
      break;
    }
    const ssize_t n = ::send(GetHandle(), data, std::min(left, kMaxChunk), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!caller_wait_end) caller_wait_end = CallerWaitEnd(deadline);
      if (!WaitOnCallerThread(GetHandle(), POLLOUT, deadline, *caller_wait_end)) break;
    } else if (n < 0 && errno == ENOTSOCK) {
      break;
    } else {
      result = error_code(n < 0 ? errno : EIO, boost::system::system_category());
      break;
    }
  }
  if (!result && left > 0 && deadline.Expired()) result = TimedOut();
  if (!result && left > 0) {
    RunOnRunner(*GetRunner(), GetHandle(), result, asio_sync::op_write(boost::asio::const_buffer(data, left)),
                deadline.Remaining(), GetPeriodicalFunction(), FirstPeriod(deadline));
  }
  ThrowIfFailed("QxSocket::Send", result, timeout);
  // What was sent is usually a request, and its reply cannot be there yet:
  // the next read waits first instead of finding nothing.
  if (Buffered() == 0) m_drained = true;
}

void QxSocket::Receive(boost::asio::mutable_buffer buffer, const QxTimeout& timeout) {
  ClearOpenedOnThrow clear_opened(*this);
  const Deadline deadline(timeout);
  char* data = static_cast<char*>(buffer.data());
  std::size_t left = buffer.size();
  error_code result;
  std::optional<asio_sync::timeout_duration_t> caller_wait_end;
  // The deadline is looked at before anything is taken, read ahead or not,
  // and again before every read.
  if (left > 0 && deadline.Expired()) {
    result = TimedOut();
  } else {
    const std::size_t taken = TakeAhead(data, left);
    data += taken;
    left -= taken;
  }
  while (!result && left > 0) {
    if (deadline.Expired()) {
      result = TimedOut();
      break;
    }
    bool direct = false;
    ssize_t n;
    // Each of these reads is bounded by the window, but a peer that sends its
    // reply a byte at a time, each inside the window, would keep them coming
    // for as long as it likes: only the first period is waited for here, so
    // the periodical function still gets its call after each second.
    if (m_drained && m_waitingReads && deadline.Remaining() >= kCallerWait &&
        deadline.Elapsed() + kCallerWait < kPeriod) {
      // The wait and the read in one call, which SO_RCVTIMEO ends with
      // EAGAIN once the caller's window is over: the runner takes the rest.
      n = ReadOnce(data, left, &direct, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n >= 0) m_drained = false;
    } else {
      if (m_drained) {
        if (!caller_wait_end) caller_wait_end = CallerWaitEnd(deadline);
        if (!WaitOnCallerThread(GetHandle(), POLLIN, deadline, *caller_wait_end)) break;
        m_drained = false;
      }
      n = ReadOnce(data, left, &direct, MSG_DONTWAIT);
    }
    if (n > 0) {
      const std::size_t got = direct ? static_cast<std::size_t>(n) : TakeAhead(data, left);
      data += got;
      left -= got;
    } else if (n == 0) {
      result = boost::asio::error::eof;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      m_drained = true;
    } else if (errno == ENOTSOCK) {
      break;
    } else {
      result = error_code(errno, boost::system::system_category());
    }
  }
  if (!result && left > 0 && deadline.Expired()) result = TimedOut();
  if (!result && left > 0) {
    // The runner reads exactly the rest, nothing ahead of it.
    m_drained = false;
    RunOnRunner(*GetRunner(), GetHandle(), result, asio_sync::op_read(boost::asio::mutable_buffer(data, left)),
                deadline.Remaining(), GetPeriodicalFunction(), FirstPeriod(deadline));
  }
  ThrowIfFailed("QxSocket::Receive", result, timeout);
}

std::size_t QxSocket::TakeAhead(char* data, std::size_t length) {
  const std::size_t taken = std::min(length, m_aheadEnd - m_aheadBegin);
  if (taken == 0) return 0;
  std::memcpy(data, m_ahead.get() + m_aheadBegin, taken);
  m_aheadBegin += taken;
  if (m_aheadBegin == m_aheadEnd) m_aheadBegin = m_aheadEnd = 0;
  return taken;
}

ssize_t QxSocket::ReadOnce(char* data, std::size_t length, bool* direct, int flags) {
  *direct = length >= kReadAhead;
  if (*direct) return ::recv(GetHandle(), data, std::min(length, kMaxChunk), flags);
  if (!m_ahead) m_ahead.reset(new char[kReadAhead]);
  const ssize_t n = ::recv(GetHandle(), m_ahead.get(), kReadAhead, flags);
  if (n > 0) {
    m_aheadBegin = 0;
    m_aheadEnd = static_cast<std::size_t>(n);
  }
  return n;
}

bool QxSocket::TakeBuffered(char* data, std::size_t length) {
  if (length > Buffered()) return false;
  TakeAhead(data, length);
  return true;
}

void QxSocket::DropAhead() {
  m_aheadBegin = m_aheadEnd = 0;
  m_drained = false;
}

bool QxSocket::InputPending(bool* closedByPeer) {
  if (closedByPeer != nullptr) *closedByPeer = false;
  if (Buffered() > 0) return true;
  if (GetHandle() == -1) return false;
  bool direct = false;
  ssize_t n;
  do {
    n = ReadOnce(nullptr, 0, &direct, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    m_drained = false;
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    m_drained = true;
    return false;
  }
  // Not a socket: nothing can be told without waiting, and the exchange
  // reports whatever is wrong.
  if (n < 0 && errno == ENOTSOCK) return false;
  // The end of the stream, or a connection the system has given up.
  if (closedByPeer != nullptr) *closedByPeer = true;
  return true;
}

namespace {

// A file to send, opened by its path. O_NONBLOCK: a FIFO or a device put in a
// file's place must not hold the sending thread in open() for ever.
base::Descriptor OpenToSend(const char* path) {
  return base::Descriptor(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

void LogRangeError(int offset, int length, int64_t size) {
  IpcLogAt(kLogError, [&] {
    return "Error in QxSocket::SendFile(), requested start: " + std::to_string(offset) +
           " length: " + std::to_string(length) + " actual_size:" + std::to_string(size);
  });
}

// Whether the file of this status holds the range. Sizes and offsets are
// 32-bit values on the wire and in this interface: a file of 2 GiB or more
// throws EOVERFLOW; a range beyond the end is logged and refused.
bool RangeAdmitted(const struct stat& info, int offset, int length) {
  if (info.st_size > INT32_MAX) throw QxSystemError("QxSocket::SendFile::stat", EOVERFLOW);
  const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(length);
  if (offset < 0 || length < 0 || static_cast<int64_t>(info.st_size) < end) {
    LogRangeError(offset, length, info.st_size);
    return false;
  }
  return true;
}

// Whether fstat() admits the range (the same checks, without their reports).
bool RangeFits(int fd, int offset, int length) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || info.st_size > INT32_MAX) return false;
  return offset >= 0 && length >= 0 &&
         static_cast<int64_t>(info.st_size) >= static_cast<int64_t>(offset) + static_cast<int64_t>(length);
}

// Reads the whole range [offset, offset + length) of `fd` to `out`. Any
// trouble (a file shorter than the range, unreadable) makes it false and
// leaves the reporting to the caller; `error` gets the system's error number,
// 0 for a file that ends too early, and `size` where it ended.
bool ReadRange(int fd, int offset, int length, char* out, int* error, int* size) {
  int got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out + got, static_cast<std::size_t>(length - got), static_cast<off_t>(offset) + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? errno : 0;
      *size = offset + got;
      return false;
    }
    got += static_cast<int>(n);
  }
  return true;
}

// ReadRange with the reports of SendFile: a failed read throws the
// interprocess exception with the system's error (as a failed mapping did);
// a file that ended too early is logged and gives false.
bool ReadRangeOrReport(int fd, int offset, int length, char* out) {
  int error = 0;
  int size = 0;
  if (ReadRange(fd, offset, length, out, &error, &size)) return true;
  if (error != 0) throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
  LogRangeError(offset, length, size);
  return false;
}

}  // namespace

bool QxSocket::SendFile(const char* path, int offset, int length, const QxTimeout& timeout) {
  if (length == 0) return true;
  struct stat info;
  if (::stat(path, &info) != 0) throw QxSystemError("QxSocket::SendFile::stat", errno);
  if (!RangeAdmitted(info, offset, length)) return false;
  base::Descriptor file = OpenToSend(path);
  if (!file.IsValid()) throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(errno));
  return SendOpenFile(file.Get(), offset, length, timeout);
}

bool QxSocket::SendOpenFile(int fd, int offset, int length, const QxTimeout& timeout) {
  if (length == 0) return true;
  struct stat info;
  if (::fstat(fd, &info) != 0) throw QxSystemError("QxSocket::SendFile::stat", errno);
  if (!RangeAdmitted(info, offset, length)) return false;
  // Exactly the requested range is read and sent, piece by piece: bytes that
  // the file gained meanwhile must not reach a pooled connection
  // unannounced, and the file is never mapped, since its owner could
  // truncate it under the mapping and kill the process with SIGBUS.
  const base::QxDeadline deadline(timeout);
  const int piece = std::min(length, kSendFileCopyLimit);
  std::unique_ptr<char[]> bytes(new char[static_cast<std::size_t>(piece)]);
  for (int done = 0; done < length;) {
    const int now = std::min(piece, length - done);
    if (!ReadRangeOrReport(fd, offset + done, now, bytes.get())) return false;
    Send(boost::asio::const_buffer(bytes.get(), static_cast<std::size_t>(now)), deadline.TimeLeft());
    done += now;
  }
  return true;
}

bool QxSocket::SendWithFile(boost::asio::const_buffer prefix, const char* path, int offset, int length,
                            const QxTimeout& timeout) {
  base::Descriptor file = OpenToSend(path);
  if (!file.IsValid()) return QxIPC::SendWithFile(prefix, path, offset, length, timeout);
  return SendWithOpenFile(prefix, file.Get(), offset, length, timeout);
}

bool QxSocket::SendWithOpenFile(boost::asio::const_buffer prefix, int fd, int offset, int length,
                                const QxTimeout& timeout) {
  if (length <= 0 || length > kSendFileCopyLimit || !RangeFits(fd, offset, length)) {
    return QxIPC::SendWithOpenFile(prefix, fd, offset, length, timeout);
  }
  const std::size_t head = prefix.size();
  std::unique_ptr<char[]> bytes(new char[head + static_cast<std::size_t>(length)]);
  int error = 0;
  int size = 0;
  if (!ReadRange(fd, offset, length, bytes.get() + head, &error, &size)) {
    return QxIPC::SendWithOpenFile(prefix, fd, offset, length, timeout);
  }
  if (head > 0) std::memcpy(bytes.get(), prefix.data(), head);
  Send(boost::asio::const_buffer(bytes.get(), head + static_cast<std::size_t>(length)), timeout);
  return true;
}

}  // namespace ipc
}  // namespace quvex
