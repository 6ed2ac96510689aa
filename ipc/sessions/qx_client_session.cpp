// The client side of the handshake and of the exchange.
#include "ipc/sessions/qx_client_session.h"

#include <cstdint>
#include <memory>


#include "base/qx_exception.h"
#include "ipc/sessions/ipc_log.h"
#include "ipc/sessions/qx_protocol.h"
#include "ipc/transport/qx_ipc.h"

namespace quvex {
namespace ipc {

QxClientSession::QxClientSession(std::shared_ptr<QxIfPoolManager> poolManager)
    : QxSession(std::move(poolManager)) {}

QxClientSession::~QxClientSession() { Terminate(); }

void QxClientSession::CorrectConnectionsNum(int count) {
  RefuseIfInherited("ClientSession::CorrectConnectionsNum");
  std::shared_ptr<QxIfPoolManager> pool = PoolManager();
  if (pool) pool->CorrectConnectionsNum(count);
}

void QxClientSession::process(QxProtocol* protocol) {
  if (protocol == nullptr) {
    QX_IPC_LOG(base::kLogError,
               "C-Session::process - a null pointer to a protocol");
    throw base::QxParameterError("ClientSession::process", "theProto");
  }
  if (dynamic_cast<QxClientProtocol*>(protocol) == nullptr) {
    throw base::QxParameterError("ClientSession::process", "theProto",
                                 "not a client protocol");
  }
}

const base::QxTimeout& QxClientSession::GetExecuteTimeout() {
  return base::kTimeoutInfinite;
}

base::QxTimeout QxClientSession::GetAcquireTimeout() {
  return m_acquireTimeout;
}

void QxClientSession::OnAcquireTimeout(const base::QxTimedOut& timedOut) {
  throw timedOut;
}

bool QxClientSession::_Execute(QxProtocol* protocol,
                               std::shared_ptr<QxIPC> connection,
                               const base::QxDeadline& deadline) {
  // process() has made sure that it is one, once per Execute.
  QxClientProtocol* client = static_cast<QxClientProtocol*>(protocol);

  QX_IPC_LOG(base::kLogDebug,
             "QxClientSession::_Execute: deadline: " + deadline.ToString());

  std::unique_ptr<QxPDU> request = protocol->NewPDU();
  std::unique_ptr<QxPDU> response = protocol->NewPDU();
  request->SetConnection(connection);
  request->SetTimeout(deadline);
  response->SetConnection(connection);
  response->SetTimeout(deadline);

  bool result;
  for (bool first = true;; first = false) {
    request->Clear();
    response->Clear();
    // The handshake leaves with the first request's bytes, in the same
    // write: the same bytes on the wire, one system call less.
    if (first) AppendHandshake(protocol->GetProtocolId(), request.get());
    if (!client->BuildRequest(request.get()) || !request->Flush() ||
        !client->ParseResponse(response.get())) {
      QX_IPC_LOG(base::kLogError,
                 "protocol error over " + connection->ToString());
      result = false;
      break;
    }
    if (protocol->IsDone()) {
      result = true;
      break;
    }
  }
  // The idle expiry is set when the pool takes the connection back.
  return result;
}

void QxClientSession::AppendHandshake(int id, QxPDU* request) {
  if (id == 0) return;
  const uint32_t value = static_cast<uint32_t>(id);
  const char bytes[4] = {static_cast<char>(value >> 24),
                         static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  request->AppendRaw(bytes, sizeof(bytes));
}

}  // namespace ipc
}  // namespace quvex
