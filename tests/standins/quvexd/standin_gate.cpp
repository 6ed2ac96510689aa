// The stand-in scanner's gate: a connection per stop to the test's socket.
#include "standin_gate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "standin_wire.h"

namespace standin {

Gate::Gate(std::string path) : m_path(std::move(path)), m_released(::eventfd(0, EFD_CLOEXEC)) {
  if (!m_released.IsValid()) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

void Gate::Stop(const char* point, bool name_only) const {
  if (m_path.empty()) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (m_path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
  const quvex::base::Descriptor peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!peer.IsValid() || ::connect(peer.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return;
  }
  const std::string line = std::string(point) + (name_only ? " name\n" : " contents\n");
  if (!WriteAll(peer.Get(), line.data(), line.size())) return;
  pollfd watched[] = {{peer.Get(), POLLIN, 0}, {m_released.Get(), POLLIN, 0}};
  while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
  }
  // The byte itself, or the peer's close: either lets the request go on.
}

void Gate::Release() const {
  const uint64_t one = 1;
  if (::write(m_released.Get(), &one, sizeof one) != sizeof one) {
    // Only a counter at its limit refuses it, and that one is readable already.
  }
}

}  // namespace standin
