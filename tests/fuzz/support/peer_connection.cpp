// Socket pairs that carry the fuzz input into the transport.
#include "fuzz/support/peer_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qx_timeout.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"
#include "ipc/transport/qx_unix_socket.h"

namespace quvex {
namespace fuzz {
namespace {

ipc::QxIpcFactory& Factory() { return *patterns::QxSingleton<ipc::QxIpcFactory>::Instance(); }

// Made once: a numeric TCP address is parsed without any name lookup, but
// there is no need to parse it for every input.
const ipc::QxIpcAddressPtr& RemoteAddress(PeerKind kind) {
  static const ipc::QxIpcAddressPtr unix_address = Factory().CreateAddress("local:/fuzz/peer");
  static const ipc::QxIpcAddressPtr tcp_address = Factory().CreateAddress("inet:3310@127.0.0.1");
  return kind == PeerKind::kTcp ? tcp_address : unix_address;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "PeerConnection: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

PeerConnection::PeerConnection(const uint8_t* data, std::size_t size, PeerKind kind) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
  m_peer.Reset(fds[1]);
  auto connection = std::make_shared<ipc::QxUnixSocket>(Factory().GetRunner());
  connection->Assign(fds[0]);
  connection->SetRemoteAddress(RemoteAddress(kind));
  m_connection = connection;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = ::send(m_peer.Get(), data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) Fail("the input does not fit the socket pair (lower -max_len)");
    done += static_cast<std::size_t>(put);
  }
  if (::shutdown(m_peer.Get(), SHUT_WR) != 0) Fail("shutdown");
}

PeerConnection::~PeerConnection() { m_connection->Close(); }

base::QxDeadline PeerConnection::Deadline() {
  return base::QxDeadline(base::QxTimeout(2, base::QxTimeout::Seconds));
}

}  // namespace fuzz
}  // namespace quvex
