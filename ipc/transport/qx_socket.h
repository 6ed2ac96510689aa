// Stream-socket connections: the blocking operations of QxIPC over one socket
// descriptor that belongs to the process's I/O runner.
//
// Connect, Receive, Send and the wait for an incoming connection (Accept)
// block the calling thread under the caller's timeout and turn a timeout into
// QxTimedOut and any other failure into QxSystemError. The common case costs
// no thread hand-off: the non-blocking system call is first tried on the
// caller's thread, and only an operation that would block is handed to the
// runner (asio_sync::run_op) for the rest, under the same deadline. While an
// operation waits there, the process-wide periodical function is called in
// the waiting thread after each full second (WaitReadable makes no such
// calls). Receive and Send clear the opened flag before any exception leaves
// them.
//
// QxSocket is abstract: the UNIX-domain and TCP kinds create the descriptor
// and make new connections of their own kind.
//
// Thread-safety: none per connection (one thread at a time, never the runner
// thread). SetPeriodicalFunction may be called at any time from any thread:
// each wait takes a copy of the function when it starts.
#ifndef QUVEX_IPC_TRANSPORT_QX_SOCKET_H_
#define QUVEX_IPC_TRANSPORT_QX_SOCKET_H_

#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "ipc/transport/qx_asio_sync.h"
#include "ipc/transport/qx_ipc.h"

namespace quvex {
namespace ipc {

// Replaces the process-wide periodical function of the socket waits with a
// copy of `function` (an empty one removes it).
void SetPeriodicalFunction(const asio_sync::periodical_func_t& function);
// A copy of the current periodical function.
asio_sync::periodical_func_t GetPeriodicalFunction();

// The error mapping after every synchronous operation: 0 does nothing;
// ETIMEDOUT (system category) throws QxTimedOut(where, timeout); any other
// code, whatever its category, throws QxSystemError(where, value).
void ThrowIfFailed(const char* where, const boost::system::error_code& result, const QxTimeout& timeout);

class QxSocket : public QxIPC {
 public:
  ~QxSocket() override;

  // Throws QxIpcError without a remote address; false when Create fails.
  bool Connect(const QxTimeout& timeout) override;
  void Listen(int backlog) override;
  // On a connection that is not yet server-side: creates (binds) and listens
  // first. Waits readable, accepts, returns the new connection (null when
  // Create returned false).
  std::shared_ptr<QxIPC> Accept(int backlog, const QxTimeout& timeout) override;
  void Send(boost::asio::const_buffer buffer, const QxTimeout& timeout) override;
  void Receive(boost::asio::mutable_buffer buffer, const QxTimeout& timeout) override;
  // A length of 0 sends nothing and succeeds. Exactly `length` bytes from
  // `offset` go out, straight from a read-only mapping of the file. Files of
  // 2 GiB or more throw QxSystemError("QxSocket::SendFile::stat", EOVERFLOW).
  bool SendFile(const char* path, int offset, int length, const QxTimeout& timeout) override;
  // Closes the descriptor (pending operations end with operation_aborted)
  // and clears the opened flag; nothing without a descriptor.
  void Close() override;
  int GetHandle() const override;

  virtual std::shared_ptr<QxSocketAddress> LocalSocketAddress() const;
  virtual std::shared_ptr<QxSocketAddress> RemoteSocketAddress() const;
  // Makes fd the connection's descriptor; failures throw
  // boost::system::system_error ("assign").
  virtual void Assign(int fd);
  // Options for a connection made from another one (accepted).
  virtual void InheritOptions(const QxSocket& from);
  // SO_REUSEADDR and non-blocking mode; false without a descriptor.
  virtual bool ApplyOptions();
  // One SOL_SOCKET option; QxSystemError("Socket::SetOption(o,v) setsockopt failed").
  virtual void SetOption(int option, int value);
  virtual void SetNonBlocking();
  // Read the local/peer name of the descriptor into the local/remote address.
  virtual bool GetLocalSocketAddress();
  virtual bool GetRemoteSocketAddress();

  // Waits until the descriptor is readable (no periodical calls).
  void WaitReadable(const QxTimeout& timeout);

 protected:
  explicit QxSocket(std::shared_ptr<io_service_runner_t> runner);

  // Runs once a connect has been established, before the connection counts
  // as opened; throws to refuse the peer.
  virtual void VerifyPeer();

 private:
  boost::asio::posix::stream_descriptor m_descriptor;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_QX_SOCKET_H_
