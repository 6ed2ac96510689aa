// Connections: the interface QxIfIPC and the base QxIPC.
//
// A connection is one stream channel (UNIX-domain or TCP socket) that is
// connected to a server, listening for clients, or accepted from a listener.
// Sessions, pools and data units hold it through std::shared_ptr<QxIPC>.
// QxIPC keeps what every kind shares: the I/O runner its socket objects live
// on (kept alive by the connection), four flags, the local and the remote
// address, and the idle expiry time of the pools.
//
// ToString() renders the connection as one line:
//   ["a listening "] "connection (fd->" (fd | "invalid")
//   [", local->" local spec] [(", client->" | ", server->") remote spec] ")"
// where a missing or empty spec shows as "*".
//
// Thread-safety: none. A connection is used by one thread at a time (the pool
// lends it to one session call; the maintain thread touches it only while it
// is idle, under the pool's lock). Another thread may only shut its
// descriptor down (shutdown() on GetHandle()) to cut a running operation
// short, and read the lent flag to find the connections to cut; it never
// closes one (see QxSocket).
#ifndef QUVEX_IPC_TRANSPORT_QX_IPC_H_
#define QUVEX_IPC_TRANSPORT_QX_IPC_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>

#include "base/qx_time.h"
#include "base/qx_timeout.h"
#include "ipc/transport/io_service_runner.h"
#include "ipc/transport/qx_ipc_address.h"
#include "ipc/transport/qx_ipc_error.h"

namespace quvex {
namespace ipc {

using base::QxTime;
using base::QxTimeout;

class QxIPC;
typedef std::shared_ptr<QxIPC> QxIPCPtr;
typedef std::shared_ptr<QxIpcAddress> QxIpcAddressPtr;

class QxIfIPC {
 public:
  virtual ~QxIfIPC() = default;

  // Makes the socket for this connection's family (binds the local address
  // on the server side).
  virtual bool Create() = 0;
  // Connects to the remote address within the timeout.
  virtual bool Connect(const QxTimeout& timeout) = 0;
  virtual void Listen(int backlog) = 0;
  // Waits for and accepts one client (listening first when needed).
  virtual std::shared_ptr<QxIPC> Accept(int backlog, const QxTimeout& timeout) = 0;
  // Writes the whole buffer, or throws (QxTimedOut, QxSystemError, ...).
  virtual void Send(boost::asio::const_buffer buffer, const QxTimeout& timeout) = 0;
  // Fills the whole buffer, or throws; a peer that closed gives
  // QxPeerClosedError (a QxSystemError with error number 2). A kind may read
  // ahead of the buffer (see Buffered).
  virtual void Receive(boost::asio::mutable_buffer buffer, const QxTimeout& timeout) = 0;
  // Bytes that Receive read ahead of what it was asked for and has not
  // handed out yet; no system call. Between two exchanges a client
  // connection holds none: whatever is there came after the last reply.
  virtual std::size_t Buffered() const = 0;
  // Moves `length` bytes read ahead to `data` when that many are there, and
  // then only: no system call and no wait, hence no deadline to look at (the
  // bytes are already in memory, and every read that brings more looks at
  // it). False, taking nothing, otherwise.
  virtual bool TakeBuffered(char* data, std::size_t length) = 0;
  // Whether the peer has sent anything that no Receive has taken yet, or has
  // closed or broken its end: the bytes read ahead, else one read that does
  // not wait (what it reads stays read ahead for the next Receive).
  // `closedByPeer`, when given, tells an end of stream (or a broken
  // connection) from bytes. A connection between two exchanges expects
  // nothing: either makes it unusable.
  virtual bool InputPending(bool* closedByPeer = nullptr) = 0;
  // Sends `length` bytes of the file from `offset`; false (after an ERROR
  // line) when the file is shorter than the range.
  virtual bool SendFile(const char* path, int offset, int length, const QxTimeout& timeout) = 0;
  // The same from a file the caller has opened for reading: no path is
  // resolved, so the bytes sent are those of that very file.
  virtual bool SendOpenFile(int fd, int offset, int length, const QxTimeout& timeout) = 0;
  virtual void Close() = 0;
  // The descriptor, -1 when there is none.
  virtual int GetHandle() const = 0;
  virtual bool IsOpened() const = 0;
  virtual bool IsServerSide() const = 0;
  virtual bool IsClientSide() const = 0;
  // The address specs, "*" when there is none.
  virtual const std::string& GetLocalSpec() const = 0;
  virtual const std::string& GetRemoteSpec() const = 0;
  virtual std::string ToString() const = 0;
  // The idle expiry; undefined (never passes) until set.
  virtual QxTime& GetExpiry() = 0;
  // expiry := now + seconds (negative: never), unless permanent.
  virtual void SetExpiry(int seconds) = 0;
  virtual void SetPermanent() = 0;
  virtual bool IsPermanent() const = 0;
};

class QxIPC : public QxIfIPC {
 public:
  ~QxIPC() override;

  bool IsOpened() const override;
  bool IsServerSide() const override;
  bool IsClientSide() const override;
  const std::string& GetLocalSpec() const override;
  const std::string& GetRemoteSpec() const override;
  std::string ToString() const override;
  QxTime& GetExpiry() override;
  void SetExpiry(int seconds) override;
  void SetPermanent() override;
  bool IsPermanent() const override;
  // None here: a connection without a descriptor reads nothing.
  std::size_t Buffered() const override;
  bool TakeBuffered(char* data, std::size_t length) override;
  bool InputPending(bool* closedByPeer = nullptr) override;

  // Pool bookkeeping. The lent flag is set while a pool has the connection
  // out on loan; another thread (one that cuts lent connections short) may
  // read it at any time. The idle mark is when the connection last entered
  // its pool's ready list; only threads holding that list's lock use it.
  void SetLent(bool lent) { m_lent.store(lent, std::memory_order_release); }
  bool IsLent() const { return m_lent.load(std::memory_order_acquire); }
  void SetIdleSince(std::chrono::steady_clock::time_point when) { m_idleSince = when; }
  std::chrono::steady_clock::time_point IdleSince() const { return m_idleSince; }

  virtual bool IsListening() const;
  virtual void SetServerSide(bool serverSide);
  virtual void SetOpened(bool opened);
  virtual QxIpcAddressPtr GetLocalAddress() const;
  virtual QxIpcAddressPtr GetRemoteAddress() const;
  // A new, unconnected connection of the same kind on the same runner.
  virtual std::shared_ptr<QxIPC> NewConnection() = 0;
  virtual void SetListening(bool listening);
  virtual void SetLocalAddress(const QxIpcAddressPtr& address);
  virtual void SetRemoteAddress(const QxIpcAddressPtr& address);
  // The address's spec, or "*" for a null address or an empty spec.
  virtual const std::string& GetAddressSpec(const QxIpcAddressPtr& address) const;

  // Send(prefix) followed by SendFile(path, offset, length) under one
  // timeout, with the same outcome, errors and log lines as those two calls.
  // A kind may put both out in one write (a request header and a small
  // file's bytes in one TCP segment); this one makes the two calls.
  virtual bool SendWithFile(boost::asio::const_buffer prefix, const char* path, int offset, int length,
                            const QxTimeout& timeout);
  // Send(prefix) followed by SendOpenFile(fd, offset, length), likewise.
  virtual bool SendWithOpenFile(boost::asio::const_buffer prefix, int fd, int offset, int length,
                                const QxTimeout& timeout);

  const std::shared_ptr<io_service_runner_t>& GetRunner() const { return m_runner; }

  // The no-address marker and the empty spec.
  static const std::string kNoAddress;
  static const std::string kEmptySpec;

 protected:
  explicit QxIPC(std::shared_ptr<io_service_runner_t> runner);

 private:
  std::shared_ptr<io_service_runner_t> m_runner;
  bool m_listening = false;
  bool m_serverSide = false;
  bool m_opened = false;
  bool m_permanent = false;
  QxIpcAddressPtr m_localAddress;
  QxIpcAddressPtr m_remoteAddress;
  QxTime m_expiry;
  std::atomic<bool> m_lent{false};
  std::chrono::steady_clock::time_point m_idleSince;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_QX_IPC_H_
