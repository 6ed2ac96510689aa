// Connection::StreamConnectToInet: a standalone TCP connect under the time
// left of a TimeoutIf, returning a plain connected descriptor.
//
// Logs to the main channel `Log`: WARN "Skip connect to <endpoint> due to
// timeout" when no whole second is left (result -1, errno ETIMEDOUT); DEBUG
// "Connecting to <endpoint> ..."; ERROR "Error after
// asio_sync::run_op(op_connect): <message>" (result -1, errno the code's
// value); ERROR "Error in StreamConnectToInet::dup(): <strerror>".
//
// Thread-safety: any thread except an I/O runner thread. With a null
// io_context a private runner serves the one call.
#ifndef QUVEX_IPC_TRANSPORT_CONNECTION_H_
#define QUVEX_IPC_TRANSPORT_CONNECTION_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/timeout_if.h"
#include "ipc/transport/qx_asio_sync.h"

namespace quvex {
namespace ipc {
namespace Connection {

typedef asio_sync::periodical_func_t periodically_call_t;

// A new connected descriptor owned by the caller, or -1 with errno set.
// `timeout` must not be null.
int StreamConnectToInet(const boost::asio::ip::tcp::endpoint& endpoint, TimeoutIf* timeout,
                        periodically_call_t periodical, boost::asio::io_context* service);

}  // namespace Connection
}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_CONNECTION_H_
