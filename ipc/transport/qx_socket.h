// Stream-socket connections: the blocking operations of QxIPC over one socket
// descriptor, waited for on the process's I/O runner when they would block.
//
// Connect, Receive, Send and the wait for an incoming connection (Accept)
// block the calling thread under the caller's timeout and turn a timeout into
// QxTimedOut and any other failure into QxSystemError. The common case costs
// no thread hand-off: the non-blocking system call is first tried on the
// caller's thread; a Send or Receive that would block then waits a few
// milliseconds for readiness on the caller's thread (poll, which a shutdown()
// of the descriptor ends at once; on a connection this side made, the wait
// for a reply is the read itself, a blocking recv bounded by SO_RCVTIMEO, so
// that a reply costs one system call), and only an operation still blocked after
// that is handed to the runner (asio_sync::run_op) for the rest, under the
// same deadline. While an operation waits, the process-wide periodical
// function is called in the waiting thread after each full second counted
// from the operation's start (WaitReadable makes no such calls). The
// descriptor is registered with the runner's reactor only during such a
// hand-off, through asio objects made for it on the runner's current context.
//
// Receive and Send look at the deadline before every read or write system
// call, whether or not it would block: once the timeout has run out (a
// timeout of 0 from the start) they fail with QxTimedOut even while the peer
// keeps the socket ready, so a peer that never stops sending cannot hold an
// exchange past its deadline. Both clear the opened flag before any exception
// leaves them.
//
// Receive reads ahead: a read for less than a read-ahead buffer asks the
// system for a whole buffer, so a reply that has arrived comes in with one
// read however many fields the protocol takes from it, and what it does not
// take yet waits in the buffer (Buffered) for the next Receive. A read that
// finds nothing (the descriptor drained) makes the next one wait for
// readiness first: a request has usually just gone out, and its reply
// cannot be there yet. Reads for a buffer's worth or more go straight into
// the caller's memory; so does the rest of a read handed to the runner.
// InputPending takes, without waiting, whatever the peer has sent into the
// read-ahead buffer. The end of the stream is QxPeerClosedError.
//
// QxSocket is abstract: the UNIX-domain and TCP kinds create the descriptor
// and make new connections of their own kind.
//
// Thread-safety: none per connection: one thread at a time uses it, never the
// runner thread. The one thing another thread may do to a connection while an
// operation on it runs is to cut that operation short with shutdown() of its
// descriptor (GetHandle), which ends any wait at once with an error, as a
// closing pool does to the connections it has lent out. Close(), Assign() and
// destruction must wait until no operation runs: they release the descriptor
// number, which the system may give to another file under the waiting thread.
// SetPeriodicalFunction may be called at any time from any thread: each wait
// takes a copy of the function when it starts.
#ifndef QUVEX_IPC_TRANSPORT_QX_SOCKET_H_
#define QUVEX_IPC_TRANSPORT_QX_SOCKET_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include <boost/asio/buffer.hpp>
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
// ETIMEDOUT (system category) throws QxTimedOut(where, timeout); the end of
// the stream throws QxPeerClosedError(where); any other code, whatever its
// category, throws QxSystemError(where, value).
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
  std::size_t Buffered() const override { return m_aheadEnd - m_aheadBegin; }
  bool TakeBuffered(char* data, std::size_t length) override;
  bool InputPending(bool* closedByPeer = nullptr) override;
  // A length of 0 sends nothing and succeeds. Exactly `length` bytes from
  // `offset` go out, read in pieces of at most 256 KiB (a file is never
  // mapped: its owner could truncate it under the mapping). The path is
  // opened without blocking (O_NONBLOCK). A failure to open or read the file
  // throws boost::interprocess::interprocess_exception with the system's
  // error; a file that is (or becomes) shorter than the range gives false
  // after an ERROR line. Files of 2 GiB or more throw
  // QxSystemError("QxSocket::SendFile::stat", EOVERFLOW).
  bool SendFile(const char* path, int offset, int length, const QxTimeout& timeout) override;
  // The same from a descriptor open for reading; nothing is resolved by path.
  bool SendOpenFile(int fd, int offset, int length, const QxTimeout& timeout) override;
  // A small range that can be read whole goes out together with `prefix` in
  // one Send; anything else (a large range, a file that cannot be opened,
  // read or is too short) takes the path of the two separate calls, which
  // reports it as SendFile does after `prefix` has been sent.
  bool SendWithFile(boost::asio::const_buffer prefix, const char* path, int offset, int length,
                    const QxTimeout& timeout) override;
  bool SendWithOpenFile(boost::asio::const_buffer prefix, int fd, int offset, int length,
                        const QxTimeout& timeout) override;
  // Closes the descriptor and clears the opened flag; nothing without a
  // descriptor. Only the thread that uses the connection calls it (see the
  // thread-safety note above: another thread shuts the descriptor down).
  void Close() override;
  int GetHandle() const override;

  virtual std::shared_ptr<QxSocketAddress> LocalSocketAddress() const;
  virtual std::shared_ptr<QxSocketAddress> RemoteSocketAddress() const;
  // Makes fd the connection's descriptor; failures throw
  // boost::system::system_error ("assign").
  virtual void Assign(int fd);
  // Assign() for a descriptor just made by this object: when Assign throws,
  // the descriptor is closed before the exception leaves.
  void AssignNew(int fd);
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

  // Waits until the descriptor is readable (no periodical calls); returns at
  // once while bytes are read ahead.
  void WaitReadable(const QxTimeout& timeout);

 protected:
  explicit QxSocket(std::shared_ptr<io_service_runner_t> runner);

  // Runs once a connect has been established, before the connection counts
  // as opened; throws to refuse the peer.
  virtual void VerifyPeer();

 private:
  // Moves up to `length` read-ahead bytes to `data`; returns how many.
  std::size_t TakeAhead(char* data, std::size_t length);
  // One read with recv(2) `flags`, for a Receive that still needs `length`
  // bytes at `data`: straight there when that fills a read-ahead buffer
  // anyway, else into the (empty) read-ahead buffer. As recv(2); `direct`
  // tells where the bytes went.
  ssize_t ReadOnce(char* data, std::size_t length, bool* direct, int flags);
  // Puts the connected descriptor into blocking mode with a receive timeout
  // of the caller's wait window: every read but the wait for a reply says
  // MSG_DONTWAIT, and a send always does, so only that wait blocks.
  void EnableWaitingReads();
  // Forgets what was read ahead (the descriptor is being replaced).
  void DropAhead();

  // The connection's descriptor (-1: none). It is registered with the
  // runner's reactor only while an operation waits on the runner.
  int m_fd = -1;
  // Bytes read ahead: [m_aheadBegin, m_aheadEnd) of m_ahead, which is made
  // at the first read that needs it.
  std::unique_ptr<char[]> m_ahead;
  std::size_t m_aheadBegin = 0;
  std::size_t m_aheadEnd = 0;
  // The last read found nothing: the next one waits for readiness first.
  bool m_drained = false;
  // The descriptor blocks (for at most the caller's window) in a read
  // without MSG_DONTWAIT: EnableWaitingReads succeeded.
  bool m_waitingReads = false;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_QX_SOCKET_H_
