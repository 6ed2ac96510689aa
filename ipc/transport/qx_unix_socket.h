// UNIX-domain connections and their socket files.
//
// Client side: Connect() checks the peer with SO_PEERCRED. It accepts a peer
// that runs as root or as this process's effective uid, and one that runs as
// a service account of its own: the uid that owns the socket file, when the
// file's directory can be written only by root or by that uid (so nobody else
// can have put the file there). Any other peer is refused (ERROR line naming
// its uid, the connection closed, QxSystemError("QxSocket::Connect",
// EACCES)): the daemon takes its configuration, commands it runs as root
// included, from the peer.
//
// Server side (Create on a server-side connection): binds the local address,
// which creates the socket file, and gives the file the mode m_mode (0770).
// A socket file left behind by a dead server is replaced only when the bind
// failed with EADDRINUSE, the path is a socket (not a symlink, not a regular
// file) and a probe connect to it is refused with ECONNREFUSED. The object
// remembers the device and inode of the file it bound: chmod and unlink act
// only on that very file, never through a symlink and never on a successor's
// socket. Close() and the destructor remove it.
//
// Thread-safety: as QxSocket (one thread at a time).
#ifndef QUVEX_IPC_TRANSPORT_QX_UNIX_SOCKET_H_
#define QUVEX_IPC_TRANSPORT_QX_UNIX_SOCKET_H_

#include <sys/types.h>

#include <memory>

#include "ipc/transport/qx_socket.h"

namespace quvex {
namespace ipc {

class QxUnixSocket : public QxSocket {
 public:
  explicit QxUnixSocket(std::shared_ptr<io_service_runner_t> runner);
  // Removes the socket file this connection bound.
  ~QxUnixSocket() override;

  // Failures throw QxSystemError ("UnixSocket::Create" with the first bind's
  // errno, "UnixSocket::ChMod "); the descriptor is then closed and a socket
  // file bound by this object removed.
  bool Create() override;
  void Close() override;
  std::shared_ptr<QxIPC> NewConnection() override;
  bool GetLocalSocketAddress() override;
  bool GetRemoteSocketAddress() override;
  // Is the socket file at the local address dead? True only when a probe
  // connect (250 ms) is refused with ECONNREFUSED.
  virtual bool IsStalled();
  // The mode of the socket file of the next Create.
  virtual void SetMode(int mode);

  bool ChMod(int mode);
  void RemoveSocketFile();
  bool IsBound() const { return m_bound; }

 protected:
  void VerifyPeer() override;

 private:
  // Remembers the file that bind() has just created.
  void RememberBoundFile(const char* path);
  // True when `path` is (still) the socket file that this object bound.
  bool IsOurFile(const char* path) const;

  bool m_bound = false;
  int m_mode = 0770;
  bool m_verifyPeer = true;  // off for the stale-file probe
  dev_t m_boundDevice = 0;
  ino_t m_boundInode = 0;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_QX_UNIX_SOCKET_H_
