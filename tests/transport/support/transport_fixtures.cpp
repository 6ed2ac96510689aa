// Test helpers of the transport.
#include "transport/support/transport_fixtures.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "base/support/temp_root.h"

namespace quvex {
namespace transport_test {

namespace {

// Guards g_lines, which is non-null only while a LogCapture lives; the sink can be called from any
// logging thread, so every access to g_lines takes this lock.
std::mutex g_linesLock;
std::vector<std::string>* g_lines = nullptr;

// Installed by LogCapture as the syslog sink, so lines that arrive after the capture ended find
// g_lines null and are dropped. A line such as "[1234] ipc WARN x" is stored as "ipc WARN x"; a
// line that does not start with '[' or has no "] " is kept whole.
void CaptureSink(int /*priority*/, const char* line) {
  std::lock_guard<std::mutex> guard(g_linesLock);
  if (g_lines == nullptr) return;
  std::string text(line);
  // Drop the "[<thread id>] " prefix.
  const std::size_t close = text.find("] ");
  if (!text.empty() && text[0] == '[' && close != std::string::npos) text.erase(0, close + 2);
  g_lines->push_back(text);
}

// Appends strerror(errno), so it must be called right after the failing system call, before
// anything else can change errno.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + strerror(errno)); }

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // The struct is zeroed and the copy stops one byte short, so sun_path always ends in a NUL; a
  // longer path is cut off, which is why TempDir keeps its base short.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

}  // namespace

// Replaces any vector left by an earlier capture, sends the log to the syslog target so lines
// reach the sink, raises both loggers to debug, and only then installs CaptureSink, keeping the
// old sink for the destructor.
LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> guard(g_linesLock);
    delete g_lines;
    g_lines = new std::vector<std::string>;
  }
  base::Log.SetTarget("syslog", base::Log.GetLevel(), base::Log.GetFacility(), false, false, "");
  base::IpcLog().SetLevel(base::kLogDebug);
  base::Log.SetLevel(base::kLogDebug);
  m_previous = base::SetSyslogSink(&CaptureSink);
}

// Restores the previous sink before freeing the vector; the lock makes a CaptureSink call that is
// already running finish first, or see null.
LogCapture::~LogCapture() {
  base::SetSyslogSink(m_previous);
  std::lock_guard<std::mutex> guard(g_linesLock);
  delete g_lines;
  g_lines = nullptr;
}

// Returns a copy taken under the lock, so callers can iterate while logging goes on.
std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> guard(g_linesLock);
  return g_lines != nullptr ? *g_lines : std::vector<std::string>();
}

// Counts matching lines, not occurrences: a line that contains `part` twice counts once.
int LogCapture::Count(const std::string& part) const {
  int count = 0;
  for (const std::string& line : Lines()) {
    if (line.find(part) != std::string::npos) ++count;
  }
  return count;
}

std::string LogCapture::Dump() const {
  std::string all;
  for (const std::string& line : Lines()) all += line + "\n";
  return all;
}

// mkdtemp fills in the XXXXXX and creates the directory. A base longer than 60 characters falls
// back to /tmp so that "/name" socket paths still fit in sun_path.
TempDir::TempDir() {
  std::string pattern = test_support::TempRoot() + "/qxtr.XXXXXX";
  if (pattern.size() > 60) pattern = "/tmp/qxtr.XXXXXX";  // keep socket paths short
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) Fail("mkdtemp");
  m_path = buffer.data();
}

// Uses the error_code overload so the destructor never throws; a failed removal is ignored.
TempDir::~TempDir() {
  boost::system::error_code ignored;
  boost::filesystem::remove_all(m_path, ignored);
}

// Closes any descriptor it holds before taking the new one, so Reset() with the default -1 just
// closes.
void Fd::Reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

void MakeSocketPair(Fd& first, Fd& second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
  first.Reset(fds[0]);
  second.Reset(fds[1]);
}

Fd ListenUnix(const std::string& path, int backlog) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) Fail("socket");
  sockaddr_un address = UnixAddress(path);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) Fail("bind " + path);
  if (::listen(fd.Get(), backlog) != 0) Fail("listen");
  return fd;
}

// The Fd closes the socket on return without unlinking, which leaves a socket file that nobody
// listens on.
void MakeDeadSocketFile(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = UnixAddress(path);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) Fail("bind " + path);
}

// Unlike the UNIX helpers, returns an invalid Fd instead of throwing, so callers can skip tests
// when a family or port is unavailable; port 0 lets the kernel choose.
Fd BindTcpLoopback(int family, int port) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return Fd();
  sockaddr_storage address;
  std::memset(&address, 0, sizeof(address));
  socklen_t length;
  if (family == AF_INET6) {
    sockaddr_in6& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(v6);
  } else {
    sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(v4);
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return Fd();
  return fd;
}

// Binds port 0, then reads the kernel's choice back with getsockname and converts it from network
// byte order into `port`.
Fd ListenTcp(int family, int& port) {
  Fd fd = BindTcpLoopback(family, 0);
  if (fd.Get() < 0 || ::listen(fd.Get(), 16) != 0) return Fd();
  sockaddr_storage address;
  socklen_t length = sizeof(address);
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                  : reinterpret_cast<sockaddr_in&>(address).sin_port);
  return fd;
}

Fd AcceptOne(int listener) {
  pollfd ready = {listener, POLLIN, 0};
  // Waits at most 10000 ms, so a test whose client never connects gets an invalid Fd instead of
  // hanging in accept.
  if (::poll(&ready, 1, 10000) != 1) return Fd();
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

bool HaveIPv6Loopback() {
  int port = 0;
  // The temporary listener closes again as soon as the check is done.
  return ListenTcp(AF_INET6, port).Get() >= 0;
}

ipc::QxIpcFactory* Factory() { return patterns::QxSingleton<ipc::QxIpcFactory>::Instance(); }

}  // namespace transport_test
}  // namespace quvex
