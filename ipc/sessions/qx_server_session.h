// QxServerSession: the server side of the sessions' handshake.
//
// Server protocols are registered by id (not owned). An exchange reads the
// client's 4-byte big-endian protocol id, picks the protocol registered
// under it (an unregistered id is refused with a QxException), makes two
// units with its NewPDU and runs cycles of BuildResponse and Flush on the
// response unit until the protocol is done.
//
// Two ways to serve:
//  - Execute, with connections lent by the pool manager given at
//    construction (the pool then accepts them);
//  - Serve, on a connection the caller accepted itself (a session built
//    without a pool manager can only Serve).
//
// Thread-safety: safe for concurrent use; any number of threads may Serve or
// Execute at once. Registration is locked against running exchanges; a
// registered protocol is shared by all of them.
#ifndef QUVEX_IPC_SESSIONS_QX_SERVER_SESSION_H_
#define QUVEX_IPC_SESSIONS_QX_SERVER_SESSION_H_

#include <map>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "base/qx_timeout.h"
#include "ipc/sessions/qx_session.h"

namespace quvex {
namespace ipc {

class QxServerSession : public virtual QxIfServerSession, public QxSession {
 public:
  // A session without a pool manager: only Serve works.
  QxServerSession();
  // Throws QxParameterError ("Session::ctor", "PoolManager") for a null pool.
  explicit QxServerSession(std::shared_ptr<QxIfPoolManager> poolManager);
  ~QxServerSession() override;

  bool Register(QxServerProtocol* protocol) override;
  bool Deregister(QxServerProtocol* protocol) override;
  bool CancelThread(unsigned long threadId) override;
  // Bounds each Execute's exchange (infinite by default: the caller's
  // deadline applies).
  void SetExecuteTimeout(const base::QxTimeout& timeout);

  // One server exchange on a connection the caller accepted: the same as the
  // run phase of Execute with the registered protocols. False on a protocol
  // error or a peer that closed before its id; QxException for an
  // unregistered id or when nothing is registered; transport errors pass on.
  bool Serve(const std::shared_ptr<QxIPC>& connection,
             const base::QxTime& deadline);

 protected:
  bool _Execute(QxProtocol* protocol, std::shared_ptr<QxIPC> connection,
                const base::QxDeadline& deadline) override;
  void process(QxProtocol* protocol) override;
  const base::QxTimeout& GetExecuteTimeout() override;
  base::QxTimeout GetAcquireTimeout() override;
  // Throws QxThreadCanceled ("thread has been canceled").
  void OnAcquireTimeout(const base::QxTimedOut& timedOut) override;

 private:
  boost::mutex m_protocolsLock;  // guards m_protocols
  std::map<int, QxServerProtocol*> m_protocols;
  base::QxTimeout m_executeTimeout;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_QX_SERVER_SESSION_H_
