// ScanGate: a listening socket, one accepted connection per scanner stop.
#include "protocols/support/scan_gate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace quvex {
namespace test_support {

namespace {

constexpr std::chrono::seconds kStopWait(60);

std::runtime_error Failure(const std::string& what) {
  return std::runtime_error("ScanGate: " + what + ": " + std::strerror(errno));
}

// Polls `fd` for input until `deadline`; false when it has none by then.
bool ReadableBy(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) throw Failure("poll");
  }
}

}  // namespace

ScanGate::ScanGate()
    : m_listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), m_closing(::eventfd(0, EFD_CLOEXEC)) {
  if (!m_listener.IsValid() || !m_closing.IsValid()) throw Failure("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = Path();
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("ScanGate: socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listener.Get(), 16) != 0) {
    throw Failure("bind " + path);
  }
}

ScanGate::~ScanGate() {
  const uint64_t one = 1;
  if (::write(m_closing.Get(), &one, sizeof one) != sizeof one) {
    // Only a counter at its limit refuses it, and that one is readable already.
  }
  if (m_opener.joinable()) m_opener.join();
}

ScanGate::Stop ScanGate::Next() {
  if (m_held.IsValid()) throw std::runtime_error("ScanGate: a stop is held already");
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  if (!ReadableBy(m_listener.Get(), deadline)) throw std::runtime_error("ScanGate: the scanner did not stop");
  m_held.Reset(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!m_held.IsValid()) throw Failure("accept");
  std::string line;
  char c = 0;
  while (c != '\n') {
    if (!ReadableBy(m_held.Get(), deadline) || ::read(m_held.Get(), &c, 1) != 1) {
      throw std::runtime_error("ScanGate: the scanner's stop line ended early: " + line);
    }
    if (c != '\n') line += c;
  }
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) throw std::runtime_error("ScanGate: a stop line without a form: " + line);
  return Stop{line.substr(0, blank), line.substr(blank + 1) == "name"};
}

void ScanGate::Pass() {
  if (!m_held.IsValid()) throw std::runtime_error("ScanGate: no stop is held");
  if (::write(m_held.Get(), "g", 1) != 1) {
    // The scanner went away; the close below is all it could wait for.
  }
  m_held.Reset();
}

void ScanGate::Open() {
  if (m_held.IsValid()) Pass();
  if (!m_opener.joinable()) m_opener = std::thread([this] { PassEvery(); });
}

void ScanGate::PassEvery() {
  pollfd watched[] = {{m_listener.Get(), POLLIN, 0}, {m_closing.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    // Closed at once: the close lets the scanner go on as a byte would.
    const base::Descriptor stop(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
}

}  // namespace test_support
}  // namespace quvex
