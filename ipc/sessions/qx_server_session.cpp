// The server side of the handshake and of the exchange.
#include "ipc/sessions/qx_server_session.h"

#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/thread/locks.hpp>

#include "base/qx_exception.h"
#include "ipc/sessions/ipc_log.h"
#include "ipc/sessions/qx_protocol.h"
#include "ipc/transport/qx_ipc.h"
#include "ipc/transport/qx_ipc_error.h"

namespace quvex {
namespace ipc {

// poolOptional is true here, so the base constructor accepts the empty pool manager instead of
// throwing.
QxServerSession::QxServerSession()
    : QxSession(std::shared_ptr<QxIfPoolManager>(), true) {}

QxServerSession::QxServerSession(std::shared_ptr<QxIfPoolManager> poolManager)
    : QxSession(std::move(poolManager)) {}

// Terminate runs while m_protocols and its lock still exist, before the base part is destroyed.
QxServerSession::~QxServerSession() { Terminate(); }

// The pointer is stored, not owned, and must outlive every exchange that may pick it.
bool QxServerSession::Register(QxServerProtocol* protocol) {
  if (protocol == nullptr) {
    QX_IPC_LOG(base::kLogWarn,
               "S-Session::Register - a null pointer to a protocol");
    throw base::QxParameterError("ServerSession::Register", "theProto",
                                 "null");
  }
  const int id = protocol->GetProtocolId();
  {
    boost::lock_guard<boost::mutex> lock(m_protocolsLock);
    // emplace never overwrites: for a duplicate id the first registration stays and false is
    // returned.
    if (m_protocols.emplace(id, protocol).second) return true;
  }
  QX_IPC_LOG(base::kLogWarn, "S-Session::Register - a protocol (id=" +
                                 std::to_string(id) +
                                 ") already has been registred");
  return false;
}

bool QxServerSession::Deregister(QxServerProtocol* protocol) {
  if (protocol == nullptr) {
    QX_IPC_LOG(base::kLogWarn,
               "S-Session::Deregister - a null pointer to a protocol");
    throw base::QxParameterError("ServerSession::Deregister", "theProto",
                                 "null");
  }
  const int id = protocol->GetProtocolId();
  {
    boost::lock_guard<boost::mutex> lock(m_protocolsLock);
    // The entry is removed by id alone, so any protocol reporting the same id removes the
    // registered one, even another object.
    if (m_protocols.erase(id) == 1) return true;
  }
  QX_IPC_LOG(base::kLogWarn, "S-Session::Deregister - a protocol (id=" +
                                 std::to_string(id) +
                                 ") has not been registred");
  return false;
}

bool QxServerSession::CancelThread(unsigned long threadId) {
  RefuseIfInherited("ServerSession::CancelThread");
  return GetState()->CancelThread(*this, threadId);
}

void QxServerSession::SetExecuteTimeout(const base::QxTimeout& timeout) {
  m_executeTimeout = timeout;
}

const base::QxTimeout& QxServerSession::GetExecuteTimeout() {
  return m_executeTimeout;
}

// A default QxTimeout, which is infinite, so Execute waits for a connection until the caller's
// deadline.
base::QxTimeout QxServerSession::GetAcquireTimeout() {
  return base::QxTimeout();
}

// For a server, running out of acquisition time is turned into a cancellation, which Execute
// rethrows.
void QxServerSession::OnAcquireTimeout(const base::QxTimedOut&) {
  throw base::QxThreadCanceled();
}

// With a protocol, only its type is checked; with none (Serve, or Execute without one) at least
// one protocol must be registered. Runs before any connection is taken.
void QxServerSession::process(QxProtocol* protocol) {
  if (protocol != nullptr) {
    if (dynamic_cast<QxServerProtocol*>(protocol) == nullptr) {
      throw base::QxParameterError("ServerSession::process", "theProto",
                                   "not a server protocol");
    }
    return;
  }
  {
    boost::lock_guard<boost::mutex> lock(m_protocolsLock);
    if (!m_protocols.empty()) return;
  }
  QX_IPC_LOG(base::kLogError,
             "server: supported protocols were not been defined");
  throw base::QxException("server: supported protocols were not been defined");
}

bool QxServerSession::Serve(const std::shared_ptr<QxIPC>& connection,
                            const base::QxTime& deadline) {
  process(nullptr);
  return _Execute(nullptr, connection, base::QxDeadline(deadline));
}

bool QxServerSession::_Execute(QxProtocol* protocol,
                               std::shared_ptr<QxIPC> connection,
                               const base::QxDeadline& deadline) {
  QX_IPC_LOG(base::kLogDebug,
             "QxServerSession::_Execute: deadline: " + deadline.ToString());

  // Stays 0 when a given protocol has id 0: no handshake is read and the id comparison below
  // passes.
  int received = 0;
  if (protocol == nullptr || protocol->GetProtocolId() != 0) {
    unsigned char bytes[4];
    try {
      connection->Receive(boost::asio::buffer(bytes, sizeof(bytes)),
                          deadline.TimeLeft());
    } catch (const QxIpcErrorClosedByPeer& e) {
      QX_IPC_LOG(base::kLogError,
                 std::string("error in receiving client information: ") +
                     e.what());
      return false;
    }
    // Big-endian decoding: bytes 00 00 01 02 give 258; a first byte of 0x80 or more gives a
    // negative id through int32_t.
    received = static_cast<int32_t>((static_cast<uint32_t>(bytes[0]) << 24) |
                                    (static_cast<uint32_t>(bytes[1]) << 16) |
                                    (static_cast<uint32_t>(bytes[2]) << 8) |
                                    static_cast<uint32_t>(bytes[3]));
  }

  QxServerProtocol* server = nullptr;
  if (protocol != nullptr) {
    const int supported = protocol->GetProtocolId();
    // A mismatch throws instead of returning false; Execute then closes the lent connection.
    if (supported != received) {
      QX_IPC_LOG(base::kLogError, "server: wrong protocol ID (received=" +
                                      std::to_string(received) +
                                      ", supported=" +
                                      std::to_string(supported) + ")");
      throw base::QxException("server: wrong protocol ID (rcv=" +
                              std::to_string(received) + ", sup=" +
                              std::to_string(supported) + ")");
    }
    server = dynamic_cast<QxServerProtocol*>(protocol);
  } else {
    // The lock covers only the lookup: a Deregister during the exchange does not stop it, so the
    // protocol object must stay alive.
    boost::lock_guard<boost::mutex> lock(m_protocolsLock);
    auto found = m_protocols.find(received);
    if (found != m_protocols.end()) server = found->second;
  }
  if (server == nullptr) {
    QX_IPC_LOG(base::kLogError,
               "server: unsupported protocol ID ->" + std::to_string(received));
    throw base::QxException("server: unsupported protocol ID -> " +
                            std::to_string(received));
  }

  // Both units are owned here and destroyed on every way out, returns and exceptions alike.
  std::unique_ptr<QxPDU> request = server->NewPDU();
  std::unique_ptr<QxPDU> response = server->NewPDU();
  request->SetConnection(connection);
  request->SetTimeout(deadline);
  response->SetConnection(connection);
  response->SetTimeout(deadline);

  // The loop has no cycle limit; it ends only on IsDone, a false result, or an exception, such as
  // the deadline the units were bound to running out.
  for (;;) {
    request->Clear();
    response->Clear();
    if (!server->BuildResponse(request.get(), response.get()) ||
        !response->Flush()) {
      QX_IPC_LOG(base::kLogError,
                 "server: an protocol error over " + connection->ToString());
      return false;
    }
    if (server->IsDone()) return true;
  }
}

}  // namespace ipc
}  // namespace quvex
