// Connection errors: a place, the connection's one-line description and a
// reason, run together without any separator (each piece carries its own
// spacing): "Socket::Connect" + "connection (fd->invalid)" + "cannot get
// remote address".
//
// QxIpcErrorClosedByPeer is caught by the sessions but thrown by nothing: a
// peer that closes the stream makes Receive fail with QxPeerClosedError, a
// QxSystemError with error number 2 that says so: "<where>: the peer closed
// the connection". (The number is the end-of-stream code of the I/O library,
// which callers have always been given; rendered as an errno it would read
// "No such file or directory", which has nothing to do with it.)
//
// Thread-safety: immutable values.
#ifndef QUVEX_IPC_TRANSPORT_QX_IPC_ERROR_H_
#define QUVEX_IPC_TRANSPORT_QX_IPC_ERROR_H_

#include <string>

#include "base/qx_exception.h"

namespace quvex {
namespace ipc {

class QxIfIPC;

class QxIpcError : public base::QxException {
 public:
  QxIpcError(const std::string& where, const QxIfIPC* connection, const std::string& reason);
  ~QxIpcError() override;
  const char* what() const noexcept override;

 private:
  std::string m_message;
};

class QxIpcErrorClosed : public QxIpcError {
 public:
  QxIpcErrorClosed(const std::string& where, const QxIfIPC* connection, const std::string& reason);
  ~QxIpcErrorClosed() override;
};

class QxIpcErrorClosedByPeer : public QxIpcErrorClosed {
 public:
  QxIpcErrorClosedByPeer(const std::string& where, const QxIfIPC* connection, const std::string& reason);
  ~QxIpcErrorClosedByPeer() override;
};

class QxPeerClosedError : public base::QxSystemError {
 public:
  explicit QxPeerClosedError(const std::string& where);
  ~QxPeerClosedError() override;
  const char* what() const noexcept override;

  // The error number it carries.
  static constexpr int kErrorNumber = 2;

 private:
  std::string m_message;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_QX_IPC_ERROR_H_
