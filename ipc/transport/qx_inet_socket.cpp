// TCP connections: descriptor creation, options and binding.
#include "ipc/transport/qx_inet_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/qx_exception.h"
#include "ipc/transport/transport_log.h"

namespace quvex {
namespace ipc {

using base::kLogError;
using base::QxSystemError;

namespace {

// Requests and replies go out in several writes (a header, then a file's
// bytes); Nagle's algorithm would hold the second one until the peer's
// delayed acknowledgement, about 40 ms per exchange.
void SetNoDelay(int fd) {
  int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0) {
    throw QxSystemError("InetSocket::SetOption(NODELAY)", errno);
  }
}

// Whether two socket addresses name the same IP address and port.
bool SameEndpoint(const sockaddr* a, const sockaddr* b) {
  // Sockets of different families never match; for IPv4 the port and address are compared as
  // stored, in network byte order, so no conversion is needed.
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    const sockaddr_in& x = *reinterpret_cast<const sockaddr_in*>(a);
    const sockaddr_in& y = *reinterpret_cast<const sockaddr_in*>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    const sockaddr_in6& x = *reinterpret_cast<const sockaddr_in6*>(a);
    const sockaddr_in6& y = *reinterpret_cast<const sockaddr_in6*>(b);
    // Only the port and the 16 address bytes are compared; flow information and scope id are
    // ignored.
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  // Any other family counts as different, so VerifyPeer lets such a connection through.
  return false;
}

// A null address or one that is not a QxInetSocketAddress yields AF_INET; only an inet address
// reporting AF_INET6 gives IPv6.
int FamilyOf(const QxIpcAddressPtr& address) {
  const QxInetSocketAddress* inet = dynamic_cast<const QxInetSocketAddress*>(address.get());
  return inet != nullptr && inet->GetFamily() == AF_INET6 ? AF_INET6 : AF_INET;
}

}  // namespace

QxInetSocket::QxInetSocket(std::shared_ptr<io_service_runner_t> runner) : QxSocket(std::move(runner)) {}

QxInetSocket::~QxInetSocket() = default;

bool QxInetSocket::Create() {
  const QxIpcAddressPtr local = GetLocalAddress();
  // Binding needs all three: server side, a local address, and that address in the inet domain; a
  // client never binds here.
  const bool bind_local = IsServerSide() && local && local->GetDomain() == QxIpcAddress::kDomainInet;
  const int family = FamilyOf(IsServerSide() ? local : GetRemoteAddress());
  // SOCK_CLOEXEC keeps the descriptor from leaking into a program started by exec.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw QxSystemError("InetSocket::Create", errno);
  AssignNew(fd);
  // From here on the descriptor belongs to this object, so every failure path below closes it
  // before rethrowing.
  try {
    ApplyOptions();
    int on = 1;
    if (::setsockopt(GetHandle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
      throw QxSystemError("InetSocket::SetOption(REUSEADDR)", errno);
    }
    SetNoDelay(GetHandle());
    if (bind_local) {
      const QxSocketAddress& address = static_cast<const QxSocketAddress&>(*local);
      if (::bind(GetHandle(), address.GetSockaddr(), address.GetSockaddrLength()) < 0) {
        throw QxSystemError("InetSocket::Bind", errno);
      }
      // Set only after bind succeeded; a failed bind leaves IsBound false.
      m_bound = true;
    }
  } catch (const QxSystemError& e) {
    // Only system errors are logged; any other exception just closes the descriptor and
    // propagates.
    IpcLogAt(kLogError, [&] { return "inet create " + ToString() + " failed: " + e.what(); });
    Close();
    throw;
  } catch (...) {
    Close();
    throw;
  }
  return true;
}

std::shared_ptr<QxIPC> QxInetSocket::NewConnection() {
  // No descriptor is made here: the new connection shares the runner and copies the side,
  // listening and opened flags, with fresh inet address objects of its own.
  std::shared_ptr<QxInetSocket> connection = std::make_shared<QxInetSocket>(GetRunner());
  connection->SetLocalAddress(std::make_shared<QxInetSocketAddress>(""));
  connection->SetRemoteAddress(std::make_shared<QxInetSocketAddress>(""));
  connection->SetServerSide(IsServerSide());
  connection->SetListening(IsListening());
  connection->SetOpened(IsOpened());
  return connection;
}

// The source socket is not read; the same two options are set on this socket's own descriptor.
void QxInetSocket::InheritOptions(const QxSocket&) {
  int on = 1;
  if (::setsockopt(GetHandle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
    throw QxSystemError("InetSocket::SetOption(REUSEADDR)", errno);
  }
  SetNoDelay(GetHandle());
}

void QxInetSocket::VerifyPeer() {
  // The local name was read right after the connect (no extra system call).
  const std::shared_ptr<QxSocketAddress> local = LocalSocketAddress();
  const std::shared_ptr<QxSocketAddress> remote = RemoteSocketAddress();
  // Any missing address or any difference ends the check quietly; only identical local and remote
  // endpoints are refused.
  if (!local || !remote || !SameEndpoint(local->GetSockaddr(), remote->GetSockaddr())) return;
  IpcLogAt(kLogError, [&] { return "InetSocket::Connect " + ToString() + " refused: the connection met itself"; });
  Close();
  throw QxSystemError("QxSocket::Connect", ECONNREFUSED);
}

bool QxInetSocket::GetLocalSocketAddress() {
  // Makes sure an inet address object exists for the base class to fill in with the queried name.
  if (!GetLocalAddress()) SetLocalAddress(std::make_shared<QxInetSocketAddress>(""));
  return QxSocket::GetLocalSocketAddress();
}

bool QxInetSocket::GetRemoteSocketAddress() {
  if (!GetRemoteAddress()) SetRemoteAddress(std::make_shared<QxInetSocketAddress>(""));
  return QxSocket::GetRemoteSocketAddress();
}

}  // namespace ipc
}  // namespace quvex
