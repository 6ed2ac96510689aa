// QxSession: the common part of client and server sessions.
//
// Execute borrows a connection through the current state (waiting at most
// until the earlier of the caller's deadline and now + the acquire timeout;
// one copy of the state and one look-up of the pool serve the whole call,
// the state copied afresh only when it changed during the wait),
// lets the session kind run its exchange on it (_Execute), gives the
// connection back after a successful exchange and has the pool close it
// after any failure, so a connection is never reused after a failed one. A
// deadline that has already passed fails at once with QxTimedOut; only an
// undefined deadline (with an infinite acquire timeout) waits without limit.
//
// Ownership and teardown: the session holds its pool manager by
// std::shared_ptr and every Execute holds a share of it while it runs.
// Close and destruction first move the state on and wake every borrower that
// waits for a connection (it then gets QxSessionClosed or
// QxSessionDestroyed), then wait until no Execute runs any more; so no call
// ever touches the session or its pool after they are freed. Close lets
// exchanges already under way finish within their own deadlines; destruction
// cuts them short by shutting their connections down, so that a silent peer
// cannot hold it up.
//
// The kinds' destructors must call Terminate() first, while the kind's own
// part still exists.
//
// fork(): a session belongs to the process that opened it, until it is
// closed. In a forked child a session that was open at the fork refuses every
// call at once with QxException (place + " - the session belongs to the
// process this one was forked from: a forked process opens sessions of its
// own"): its pool, maintain thread, locks and connections are the parent's
// (the connections' descriptors are shared with it), and threads of the
// parent may have held its locks. Closing or destroying it there touches none
// of that: the session leaves its pool to the parent (never freed in the
// child) and returns at once, Close with true. A session closed before the fork (how the daemon
// quiesces IPC before it daemonises) opens again in the child, with a new
// maintain thread, and works.

//
// Thread-safety: safe for concurrent use. m_stateLock guards m_state and
// m_poolManager and is held only to read or replace them; state operations
// run on private copies of the state without any session lock.
#ifndef QUVEX_IPC_SESSIONS_QX_SESSION_H_
#define QUVEX_IPC_SESSIONS_QX_SESSION_H_

#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "base/qx_fork.h"
#include "ipc/sessions/blocking_connection.h"
#include "ipc/sessions/pool_manager.h"
#include "ipc/sessions/ref_counter.h"
#include "ipc/sessions/session.h"
#include "ipc/sessions/session_state.h"

namespace quvex {
namespace ipc {

class QxSession : public Connection::BlockingConnection,
                  public virtual QxIfSession {
 public:
  ~QxSession() override;
  QxSession(const QxSession&) = delete;
  QxSession& operator=(const QxSession&) = delete;

  bool Open(const std::string& spec, const ConnSettings& settings) override;
  bool Open(const std::list<std::string>& specs, const ConnSettings& settings,
            std::vector<std::string>* expanded = nullptr) override;
  bool Close() override;
  bool Suspend() override;
  // Serves both interfaces: resuming a session through the framework's
  // blocking interface is the same as resuming it directly.
  bool Resume() override;
  // The blocking interface: suspends at once (the seconds are not needed).
  bool Suspend(int seconds) override;
  bool Execute(QxProtocol* protocol, const base::QxTime& deadline) override;
  // Execute with the deadline now + `seconds` (negative: no deadline).
  bool Execute(QxProtocol* protocol, int seconds);
  void AppendStatistics(const std::string& path) override;
  void ReleaseConnection(std::shared_ptr<QxIPC> connection) override;

  // A private copy of the current state.
  std::unique_ptr<QxSessionState> GetState();

  // For the session states.
  void SetState(const QxSessionState* state);
  std::shared_ptr<QxIfPoolManager> PoolManager();
  // Hands the session's share of the pool over (the session then has none).
  std::shared_ptr<QxIfPoolManager> DetachPoolManager();

 protected:
  // Throws QxParameterError ("Session::ctor", "PoolManager") for a null pool
  // unless `poolOptional` is set (a server session serving connections it is
  // given, see QxServerSession::Serve).
  explicit QxSession(std::shared_ptr<QxIfPoolManager> poolManager,
                     bool poolOptional = false);

  // Throws the QxException of a session inherited from the process this one
  // was forked from (see above).
  void RefuseIfInherited(const char* place) const;

  // In a forked child that inherited the open session: gives up the pool
  // without touching it (see above).
  void LeaveToParent();

  // Destroys the session's state (Terminal) and waits for running calls.
  // Idempotent. In a forked child that inherited the open session it only
  // leaves the pool to the parent.
  void Terminate();


 private:
  // Closes a lent connection after a failed exchange.
  static void CloseLent(const std::shared_ptr<QxIfPoolManager>& pool,
                        const std::shared_ptr<QxIPC>& connection);
  std::string AddressesOf(const std::shared_ptr<QxIfPoolManager>& pool);

  // Tells whether the session is open in a process this one was forked
  // from; read without any lock, before anything else is touched.
  base::ProcessClaim m_claim;
  boost::mutex m_stateLock;
  std::shared_ptr<QxIfPoolManager> m_poolManager;
  const QxSessionState* m_state;
  bool m_terminated;
  RefCounter m_refCounter;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_QX_SESSION_H_
