// Connection errors.
#include "ipc/transport/qx_ipc_error.h"

#include "ipc/transport/qx_ipc.h"

namespace quvex {
namespace ipc {

// The message is built once, here: place, then the connection's ToString() (nothing when the
// connection is null), then the reason, joined with no separator. The base is given an empty text,
// so what() below must return m_message.
QxIpcError::QxIpcError(const std::string& where, const QxIfIPC* connection, const std::string& reason)
    : base::QxException(""), m_message(where + (connection != nullptr ? connection->ToString() : "") + reason) {}

QxIpcError::~QxIpcError() = default;

// The pointer stays valid only as long as this exception object lives.
const char* QxIpcError::what() const noexcept { return m_message.c_str(); }

QxIpcErrorClosed::QxIpcErrorClosed(const std::string& where, const QxIfIPC* connection, const std::string& reason)
    : QxIpcError(where, connection, reason) {}

QxIpcErrorClosed::~QxIpcErrorClosed() = default;

QxIpcErrorClosedByPeer::QxIpcErrorClosedByPeer(const std::string& where, const QxIfIPC* connection,
                                               const std::string& reason)
    : QxIpcErrorClosed(where, connection, reason) {}

QxIpcErrorClosedByPeer::~QxIpcErrorClosedByPeer() = default;

// The base keeps kErrorNumber as the error number, but what() returns this fixed message instead
// of the system text for that number.
QxPeerClosedError::QxPeerClosedError(const std::string& where)
    : base::QxSystemError(where, kErrorNumber), m_message(where + ": the peer closed the connection") {}

QxPeerClosedError::~QxPeerClosedError() = default;

const char* QxPeerClosedError::what() const noexcept { return m_message.c_str(); }

}  // namespace ipc
}  // namespace quvex
