// UNIX-domain connections: descriptor creation, the socket file (stale-file
// replacement, mode, removal) and the peer check of client connections.
#include "ipc/transport/qx_unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/qx_exception.h"
#include "base/qx_file_trust.h"
#include "ipc/transport/transport_log.h"

namespace quvex {
namespace ipc {

using base::kLogDebug;
using base::kLogError;
using base::kLogInfo;
using base::kLogWarn;
using base::QxException;
using base::QxSystemError;
using base::QxTimedOut;

namespace {

// Gives an empty path for a null address or one that is not UNIX-domain, since dynamic_cast of a
// null or foreign pointer yields null.
const char* PathOf(const QxIpcAddressPtr& address) {
  QxUnixSocketAddress* unix_address = dynamic_cast<QxUnixSocketAddress*>(address.get());
  return unix_address != nullptr ? unix_address->GetPath() : "";
}

// A peer of its own service account: `uid` owns the socket file at `path`,
// and only it or root can write the file's directory.
bool OwnsTheSocketFile(const char* path, uid_t uid) {
  struct stat info;
  // An empty path never counts. lstat does not follow symlinks, so a symlink at the path fails the
  // S_ISSOCK test below.
  if (path[0] == '\0' || ::lstat(path, &info) != 0) return false;
  return S_ISSOCK(info.st_mode) && info.st_uid == uid && base::DirectoryWritableOnlyBy(base::DirectoryOf(path), uid);
}


}  // namespace

QxUnixSocket::QxUnixSocket(std::shared_ptr<io_service_runner_t> runner) : QxSocket(std::move(runner)) {}

// Only a file this object bound and still finds unchanged at its path is unlinked.
QxUnixSocket::~QxUnixSocket() { RemoveSocketFile(); }

void QxUnixSocket::Close() {
  RemoveSocketFile();
  QxSocket::Close();
}

void QxUnixSocket::SetMode(int mode) { m_mode = mode; }

// m_bound is set even when lstat fails. The remembered device and inode then keep their earlier
// values.
void QxUnixSocket::RememberBoundFile(const char* path) {
  struct stat info;
  if (::lstat(path, &info) == 0) {
    m_boundDevice = info.st_dev;
    m_boundInode = info.st_ino;
  }
  m_bound = true;
}

bool QxUnixSocket::IsOurFile(const char* path) const {
  struct stat info;
  // Identity is device plus inode through lstat, so neither a symlink nor a new socket created at
  // the same path ever matches.
  return ::lstat(path, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == m_boundDevice &&
         info.st_ino == m_boundInode;
}

// A client-side connection, or one whose local address is not UNIX-domain, only gets its options
// and returns true. Only the server-side path binds.
bool QxUnixSocket::Create() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw QxSystemError("UnixSocket::Create", errno);
  AssignNew(fd);
  try {
    ApplyOptions();
    const QxIpcAddressPtr local = GetLocalAddress();
    if (IsServerSide() && local && local->GetDomain() == QxIpcAddress::kDomainUnix) {
      const QxSocketAddress& address = static_cast<const QxSocketAddress&>(*local);
      const char* path = PathOf(local);
      if (::bind(GetHandle(), address.GetSockaddr(), address.GetSockaddrLength()) == 0) {
        // Bound first, so that a failing chmod still removes the new file.
        RememberBoundFile(path);
        ChMod(m_mode);
        return true;
      }
      // Saved at once, because the lstat calls below overwrite errno. Every throw on this path
      // reports the first bind's error, even when the retry fails for another reason.
      const int bind_error = errno;
      struct stat existing;
      const bool is_socket =
          bind_error == EADDRINUSE && ::lstat(path, &existing) == 0 && S_ISSOCK(existing.st_mode);
      if (!is_socket) {
        if (bind_error == EADDRINUSE) {
          IpcLogAt(kLogError, [&] { return "unix-socket create " + ToString() + " - the path is not a socket"; });
        }
        throw QxSystemError("UnixSocket::Create", bind_error);
      }
      // Anything but a refused probe, a successful connect or a timeout included, leaves the
      // existing file in place and fails.
      if (!IsStalled()) {
        IpcLogAt(kLogError, [&] { return "unix-socket create " + ToString() + " - somebody uses this socket"; });
        throw QxSystemError("UnixSocket::Create", bind_error);
      }
      // Remove only the dead socket that was probed, not a file put there since.
      struct stat now;
      // The file is re-read after the probe. If its device or inode differ from the probed socket,
      // or the unlink or the second bind fails, nothing more is removed.
      if (::lstat(path, &now) != 0 || !S_ISSOCK(now.st_mode) || now.st_dev != existing.st_dev ||
          now.st_ino != existing.st_ino || ::unlink(path) != 0 ||
          ::bind(GetHandle(), address.GetSockaddr(), address.GetSockaddrLength()) != 0) {
        throw QxSystemError("UnixSocket::Create", bind_error);
      }
      IpcLogAt(kLogWarn, [&] {
        return "UnixSocket::Create a listening " + ToString() + " stalled socket has been removed and binded";
      });
      RememberBoundFile(path);
      ChMod(m_mode);
    }
  } catch (const QxSystemError& e) {
    IpcLogAt(kLogError, [&] { return "unix-socket create " + ToString() + " failed: " + e.what(); });
    // Close also unlinks a file already bound here, because RememberBoundFile set m_bound before
    // ChMod could throw.
    Close();
    throw;
  } catch (...) {
    Close();
    throw;
  }
  return true;
}

bool QxUnixSocket::IsStalled() {
  // The probe has peer checking off, an empty local address and this socket's local address as its
  // remote. Its m_bound stays false, so destroying it removes no file.
  std::shared_ptr<QxUnixSocket> probe = std::make_shared<QxUnixSocket>(GetRunner());
  probe->m_verifyPeer = false;
  probe->SetLocalAddress(std::make_shared<QxUnixSocketAddress>(""));
  const QxIpcAddressPtr local = GetLocalAddress();
  probe->SetRemoteAddress(std::make_shared<QxUnixSocketAddress>(local.get()));
  probe->InheritOptions(*this);
  try {
    probe->Connect(QxTimeout(250, QxTimeout::Milliseconds));
    IpcLogAt(kLogDebug, [&] {
      return "UnixSocket::IsStalled " + ToString() + " successfully connected so somebody uses this socket";
    });
    return false;
  } catch (const QxSystemError& e) {
    // ECONNREFUSED means no process listens on the socket file, so the file alone is left.
    if (e.GetErrno() == ECONNREFUSED) {
      IpcLogAt(kLogInfo, [&] {
        return "UnixSocket::IsStalled " + ToString() + " stalled socket has been detected (" + e.what() + ")";
      });
      return true;
    }
    IpcLogAt(kLogWarn, [&] {
      return "UnixSocket::IsStalled " + ToString() + " cannot connect to this socket (" + e.what() +
             ") - probably the socket is used";
    });
    return false;
  } catch (const QxException& e) {
    IpcLogAt(kLogWarn, [&] {
      return "UnixSocket::IsStalled " + ToString() + " cannot connect to this socket (" + e.what() +
             ") - probably the socket is used";
    });
    return false;
  }
}

// The mode is applied through the opened descriptor's /proc entry, so a file swapped in after the
// fstat check is not touched. The descriptor is closed before any throw.
bool QxUnixSocket::ChMod(int mode) {
  const char* path = PathOf(GetLocalAddress());
  // Through a descriptor of the file itself (O_PATH, no symlink following),
  // checked to be the socket this object bound.
  const int fd = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw QxSystemError("UnixSocket::ChMod ", errno);
  struct stat info;
  int err = 0;
  if (::fstat(fd, &info) != 0) {
    err = errno;
  } else if (!S_ISSOCK(info.st_mode) || info.st_dev != m_boundDevice || info.st_ino != m_boundInode) {
    // ESTALE is set when the path now holds another file, or a symlink that O_NOFOLLOW opened
    // itself.
    err = ESTALE;
  } else {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(proc_path.c_str(), static_cast<mode_t>(mode)) != 0) {
      err = errno;
      // Without /proc, fall back to the path, which was just checked.
      if (err == ENOENT && IsOurFile(path)) err = ::chmod(path, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    }
  }
  ::close(fd);
  if (err != 0) throw QxSystemError("UnixSocket::ChMod ", err);
  return true;
}

// A failed unlink leaves m_bound set, so a later Close or the destructor tries again.
void QxUnixSocket::RemoveSocketFile() {
  if (!m_bound || !GetLocalAddress()) return;
  const char* path = PathOf(GetLocalAddress());
  if (!IsOurFile(path)) {
    // Gone, or replaced by somebody else's socket: not ours to remove.
    m_bound = false;
    return;
  }
  if (::unlink(path) == 0) {
    m_bound = false;
    return;
  }
  const int err = errno;
  IpcLogAt(kLogError, [&] { return std::string("unix-socket unlink(") + path + "): " + strerror(err); });
}

// The new connection copies this one's server-side, listening and opened flags. Its mode and peer
// checking stay at their defaults.
std::shared_ptr<QxIPC> QxUnixSocket::NewConnection() {
  std::shared_ptr<QxUnixSocket> connection = std::make_shared<QxUnixSocket>(GetRunner());
  connection->SetLocalAddress(std::make_shared<QxUnixSocketAddress>(""));
  connection->SetRemoteAddress(std::make_shared<QxUnixSocketAddress>(""));
  connection->SetServerSide(IsServerSide());
  connection->SetListening(IsListening());
  connection->SetOpened(IsOpened());
  return connection;
}

bool QxUnixSocket::GetLocalSocketAddress() {
  // Gives the base class a UNIX-domain address object to fill when none is set yet.
  if (!GetLocalAddress()) SetLocalAddress(std::make_shared<QxUnixSocketAddress>(""));
  return QxSocket::GetLocalSocketAddress();
}

bool QxUnixSocket::GetRemoteSocketAddress() {
  if (!GetRemoteAddress()) SetRemoteAddress(std::make_shared<QxUnixSocketAddress>(""));
  return QxSocket::GetRemoteSocketAddress();
}

void QxUnixSocket::VerifyPeer() {
  if (!m_verifyPeer) return;
  struct ucred peer;
  socklen_t length = sizeof(peer);
  // On failure the connection is closed before the throw, so it never counts as opened.
  if (::getsockopt(GetHandle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    const int err = errno;
    Close();
    throw QxSystemError("QxSocket::Connect", err);
  }
  const uid_t own = ::geteuid();
  // Example: with an effective uid of 1000, a peer running as 1001 passes only when the remote
  // path is a socket owned by 1001 in a directory that only 1001 or root can write. An empty
  // remote path fails.
  if (peer.uid == 0 || peer.uid == own || OwnsTheSocketFile(PathOf(GetRemoteAddress()), peer.uid)) return;
  IpcLogAt(kLogError, [&] {
    return "UnixSocket::Connect " + ToString() + " refused: the peer runs as uid " + std::to_string(peer.uid) +
           ", neither root nor uid " + std::to_string(own) +
           " nor the owner of the socket file in a directory only it and root can write";
  });
  Close();
  throw QxSystemError("QxSocket::Connect", EACCES);
}

}  // namespace ipc
}  // namespace quvex
