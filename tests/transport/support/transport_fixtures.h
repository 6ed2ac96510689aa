// Test helpers of the transport: a capture of the log output, a scratch
// directory for socket files, raw listeners and socket pairs that the code
// under test does not own, and a clock for "how long did it take".
#ifndef QUVEX_TESTS_TRANSPORT_SUPPORT_TRANSPORT_FIXTURES_H_
#define QUVEX_TESTS_TRANSPORT_SUPPORT_TRANSPORT_FIXTURES_H_

#include <chrono>
#include <string>
#include <vector>

#include "base/qx_log.h"
#include "ipc/transport/qx_ipc_factory.h"

namespace quvex {
namespace transport_test {

// Every log line of the process (syslog output seam) while it lives.
// Lines are kept as "<channel><label><message>" without the thread prefix,
// e.g. "ipc ERROR IPC factory: Unknown address domain".
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Lines that contain `part`.
  int Count(const std::string& part) const;
  bool Has(const std::string& part) const { return Count(part) > 0; }
  // All lines joined, for failure messages.
  std::string Dump() const;

 private:
  base::SyslogSink m_previous;
};

// A fresh private directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  int Get() const { return m_fd; }
  int Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int m_fd;
};

// A connected UNIX stream socket pair.
void MakeSocketPair(Fd& first, Fd& second);

// A UNIX listener bound at `path` (not accepting by itself).
Fd ListenUnix(const std::string& path, int backlog = 16);
// A socket file left by a process that died: bound, then closed, not unlinked.
void MakeDeadSocketFile(const std::string& path);
// A TCP socket bound to the loopback address of `family` (AF_INET, AF_INET6)
// at `port`, not listening. Invalid Fd when the port is taken or the family is
// not available.
Fd BindTcpLoopback(int family, int port);
// A TCP listener on the loopback address of `family` (AF_INET, AF_INET6),
// port chosen by the system; `port` receives it. Invalid Fd when the family
// is not available.
Fd ListenTcp(int family, int& port);
// Accepts one connection on a listener (blocking, with a 10 s limit).
Fd AcceptOne(int listener);

// True when an IPv6 loopback socket can be bound on this machine.
bool HaveIPv6Loopback();

// The process-wide factory.
ipc::QxIpcFactory* Factory();

// Seconds since construction.
class Stopwatch {
 public:
  Stopwatch() : m_start(std::chrono::steady_clock::now()) {}
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  }

 private:
  std::chrono::steady_clock::time_point m_start;
};

}  // namespace transport_test
}  // namespace quvex

#endif  // QUVEX_TESTS_TRANSPORT_SUPPORT_TRANSPORT_FIXTURES_H_
