// TCP connections. The descriptor is made for the family of the address in
// use (IPv4 or IPv6): the local address on the server side, the remote one
// on the client side. A server-side connection binds its local address with
// SO_REUSEADDR set. Every TCP connection (client, listening, accepted) has
// TCP_NODELAY set: an exchange is written in several pieces.
//
// Thread-safety: as QxSocket (one thread at a time).
#ifndef QUVEX_IPC_TRANSPORT_QX_INET_SOCKET_H_
#define QUVEX_IPC_TRANSPORT_QX_INET_SOCKET_H_

#include <memory>

#include "ipc/transport/qx_socket.h"

namespace quvex {
namespace ipc {

class QxInetSocket : public QxSocket {
 public:
  explicit QxInetSocket(std::shared_ptr<io_service_runner_t> runner);
  ~QxInetSocket() override;

  // Makes the descriptor, applies the options and, on the server side, binds.
  // Failures throw QxSystemError ("InetSocket::Create", "InetSocket::Bind",
  // "InetSocket::SetOption(REUSEADDR)"); a descriptor whose set-up failed
  // part-way is closed first.
  bool Create() override;
  std::shared_ptr<QxIPC> NewConnection() override;
  // SO_REUSEADDR and TCP_NODELAY.
  void InheritOptions(const QxSocket& from) override;
  bool GetLocalSocketAddress() override;
  bool GetRemoteSocketAddress() override;

  bool IsBound() const { return m_bound; }

 protected:
  // Refuses a connection that met itself (QxSystemError "QxSocket::Connect",
  // ECONNREFUSED, the descriptor closed first): a connect to a port of this
  // host where nobody listens can be given that very port as its own, and
  // then every request would come back as its reply.
  void VerifyPeer() override;

 private:
  bool m_bound = false;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_QX_INET_SOCKET_H_
