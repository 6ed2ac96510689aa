// QxClientSession: the session that connects out and runs client protocols.
//
// Built on a QxPersistentClientPoolManager (made on the process-wide
// QxIpcFactory); the creator may set the acquire timeout right after
// construction and then opens the session:
//
//   auto pool = std::make_shared<QxPersistentClientPoolManager>(
//       patterns::QxSingleton<QxIpcFactory>::Instance());
//   auto session = std::make_shared<QxClientSession>(pool);
//   session->SetAcquireTimeout(QxTimeout(10, QxTimeout::Seconds));
//   session->Open("local:/var/quvex/ipc/.agent", ConnSettings(1, 1, 0));
//   session->Execute(&protocol, QxDeadline(QxTimeout(30, QxTimeout::Seconds)));
//
// Each exchange starts with the handshake: the protocol id as 4 big-endian
// bytes, unless it is 0 (then nothing is sent); it goes out in the same write
// as the first request. The pool sets the connection's idle expiry (now +
// its idle timeout, ignored for its permanent connections) when the
// exchange gives the connection back.
//
// Thread-safety: as QxSession. Set the acquire timeout before sharing the
// session between threads.
#ifndef QUVEX_IPC_SESSIONS_QX_CLIENT_SESSION_H_
#define QUVEX_IPC_SESSIONS_QX_CLIENT_SESSION_H_

#include <memory>

#include "base/qx_timeout.h"
#include "ipc/sessions/correct_connections.h"
#include "ipc/sessions/qx_session.h"

namespace quvex {
namespace ipc {

class QxPDU;

class QxClientSession : public virtual QxIfClientSession,
                        public QxSession,
                        public IfCorrectConnections {
 public:
  // Throws QxParameterError ("Session::ctor", "PoolManager") for a null pool.
  explicit QxClientSession(std::shared_ptr<QxIfPoolManager> poolManager);
  ~QxClientSession() override;

  void CorrectConnectionsNum(int count) override;

  // Bounds the wait for a free connection in Execute (infinite by default).
  void SetAcquireTimeout(const base::QxTimeout& timeout) {
    m_acquireTimeout = timeout;
  }

  // Infinite until the creator sets it.
  base::QxTimeout m_acquireTimeout;

 protected:
  bool _Execute(QxProtocol* protocol, std::shared_ptr<QxIPC> connection,
                const base::QxDeadline& deadline) override;
  // Refuses a null protocol and one that is not a client protocol.
  void process(QxProtocol* protocol) override;
  const base::QxTimeout& GetExecuteTimeout() override;
  base::QxTimeout GetAcquireTimeout() override;
  // Passes the timeout on.
  void OnAcquireTimeout(const base::QxTimedOut& timedOut) override;

 private:
  // The protocol id as 4 big-endian bytes at the front of the first request
  // (nothing for id 0).
  static void AppendHandshake(int id, QxPDU* request);
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_QX_CLIENT_SESSION_H_
