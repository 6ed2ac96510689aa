// The five session states and their shared table.
#include "ipc/sessions/session_state.h"

#include "base/qx_exception.h"
#include "ipc/sessions/qx_session.h"
#include "ipc/transport/qx_singleton.h"

namespace quvex {
namespace ipc {

namespace {

// Place name given to every QxSessionDestroyed thrown in this file, so a missing pool found by
// PoolOf or Held reports the same place as the Terminal state does.
const char kTerminalPlace[] = "TerminalSessionState";

// The session's pool; a session whose pool is gone is being destroyed.
std::shared_ptr<QxIfPoolManager> PoolOf(QxSession& session) {
  // Holding this shared_ptr keeps the pool alive for the rest of the caller's operation, even if
  // Destroy detaches it from the session meanwhile.
  std::shared_ptr<QxIfPoolManager> pool = session.PoolManager();
  if (!pool) throw base::QxSessionDestroyed(kTerminalPlace);
  return pool;
}

// The same for a pool the caller looked up.
QxIfPoolManager& Held(QxIfPoolManager* pool) {
  // A null pointer means the lookup in the caller found no pool, so the session is reported
  // destroyed instead of being dereferenced.
  if (pool == nullptr) throw base::QxSessionDestroyed(kTerminalPlace);
  return *pool;
}

}  // namespace

// ---------------------------------------------------------------------------
// Base behaviour

void QxSessionState::Open(QxSession&, const std::string&,
                          const ConnSettings&) const {}
// The base operations do nothing, so any state that does not override one ignores it quietly, for
// example Suspend while Initial or Closed, or Resume while Opened.
void QxSessionState::Open(QxSession&, const std::list<std::string>&,
                          const ConnSettings&) const {}
void QxSessionState::Close(QxSession&) const {}
void QxSessionState::Suspend(QxSession&) const {}
void QxSessionState::Resume(QxSession&) const {}
void QxSessionState::Destroy(QxSession&) const {}
// False reports that no thread was cancelled; only Opened and Suspended ask the pool.
bool QxSessionState::CancelThread(QxSession&, unsigned long) const {
  return false;
}
std::shared_ptr<QxIPC> QxSessionState::AquireConnection(
    QxSession& session, const base::QxDeadline& deadline) const {
  // The pool is looked up once and passed on as a raw pointer; this local share keeps it alive
  // while the virtual form runs, which may block. A missing pool arrives there as nullptr.
  const std::shared_ptr<QxIfPoolManager> pool = session.PoolManager();
  return AquireConnection(session, pool.get(), deadline);
}
void QxSessionState::ReleaseConnection(
    QxSession& session, std::shared_ptr<QxIPC> connection) const {
  const std::shared_ptr<QxIfPoolManager> pool = session.PoolManager();
  ReleaseConnection(session, pool.get(), std::move(connection));
}
std::shared_ptr<QxIPC> QxSessionState::AquireConnection(
    QxSession&, QxIfPoolManager*, const base::QxDeadline&) const {
  // Default for the pool-taking forms, and what Initial forwards to: lending is refused with a
  // QxException that names the current state.
  throw base::QxException(GetName() +
                          ": A session state doesn't allows to aquire "
                          "connections");
}
void QxSessionState::ReleaseConnection(QxSession&, QxIfPoolManager*,
                                       std::shared_ptr<QxIPC>) const {
  throw base::QxException(GetName() +
                          ": A session state doesn't allows to release "
                          "connections");
}
void QxSessionState::SetSessionManager(QxSession& session,
                                       QxIfSessionManager* manager) const {
  // PoolOf throws QxSessionDestroyed once the pool is gone, so a destroyed session cannot take a
  // new manager.
  PoolOf(session)->SetSessionManager(manager);
}
std::string QxSessionState::GetName() const { return "Abstract Base State"; }

// ---------------------------------------------------------------------------
// Initial

std::unique_ptr<QxSessionState> QxInitialSessionState::Clone() const {
  // The states carry no data, so a fresh object behaves exactly like the shared one in the table.
  return std::unique_ptr<QxSessionState>(new QxInitialSessionState);
}

void QxInitialSessionState::Open(QxSession& session, const std::string& spec,
                                 const ConnSettings& settings) const {
  // A single spec is wrapped in a one-element list, so both Open forms share one path.
  Open(session, std::list<std::string>(1, spec), settings);
}

void QxInitialSessionState::Open(QxSession& session,
                                 const std::list<std::string>& addresses,
                                 const ConnSettings& settings) const {
  std::shared_ptr<QxIfPoolManager> pool = session.PoolManager();
  // A missing pool and a failed Init give the same exception; the state is not changed, so the
  // session stays Initial and Open can be tried again.
  if (!pool || !pool->Init(addresses, settings, true)) {
    throw base::QxException(
        "SessionState::Open - cannot initialize connections pool");
  }
  bool running;
  try {
    running = pool->RunMaintainer();
  } catch (...) {
    // Without its maintainer the pool must not keep what Init opened: a
    // later Open initialises it afresh.
    pool->Close();
    throw;
  }
  // A maintainer that did not start is handled like one that threw: the pool is closed before the
  // failure is reported.
  if (!running) {
    pool->Close();
    throw base::QxException(
        "SessionState::Open - cannot initialize connections pool");
  }
  // The session moves to Opened only after both the pool and its maintainer are running; every
  // failure above leaves it Initial.
  session.SetState(SessionStates().opened);
}

void QxInitialSessionState::Destroy(QxSession& session) const {
  // The state becomes Terminal before the pool is detached, so any operation started after this is
  // refused even while running calls still hold their share of the pool.
  session.SetState(SessionStates().terminal);
  // The pool goes with its last share: calls still running hold theirs.
  session.DetachPoolManager();
}

std::shared_ptr<QxIPC> QxInitialSessionState::AquireConnection(
    QxSession& session, QxIfPoolManager* pool,
    const base::QxDeadline& deadline) const {
  // Forwards to the base form, which throws, so no connection can be lent before the first
  // successful Open.
  return QxSessionState::AquireConnection(session, pool, deadline);
}

void QxInitialSessionState::ReleaseConnection(
    QxSession& session, QxIfPoolManager* pool,
    std::shared_ptr<QxIPC> connection) const {
  QxSessionState::ReleaseConnection(session, pool, connection);
}

std::string QxInitialSessionState::GetName() const { return "Initial State"; }

// ---------------------------------------------------------------------------
// Opened

std::unique_ptr<QxSessionState> QxOpenedSessionState::Clone() const {
  return std::unique_ptr<QxSessionState>(new QxOpenedSessionState);
}

void QxOpenedSessionState::Open(QxSession& session, const std::string& spec,
                                const ConnSettings& settings) const {
  Open(session, std::list<std::string>(1, spec), settings);
}

void QxOpenedSessionState::Open(QxSession& session,
                                const std::list<std::string>& addresses,
                                const ConnSettings& settings) const {
  // Opening again while Opened reinitialises the same pool with the new addresses and settings;
  // the state itself does not change.
  if (!PoolOf(session)->ReInit(addresses, settings, true)) {
    throw base::QxException(
        "OpenedSessionState::Reopen - cannot reinit connections pool");
  }
}

void QxOpenedSessionState::Close(QxSession& session) const {
  // The state becomes Closed before the pool is stopped, so new borrowers get QxSessionClosed and
  // late releases close their connection. The session stays Closed even when the throw below is
  // taken.
  session.SetState(SessionStates().closed);
  std::shared_ptr<QxIfPoolManager> pool = PoolOf(session);
  // The || short-circuits: if StopMaintainer fails, Close is not attempted.
  if (!pool->StopMaintainer() || !pool->Close()) {
    throw base::QxException(
        "SessionState::Close - cannot close connections pool");
  }
  // Borrowers waiting for a connection call again and meet the Closed state.
  pool->Wakeup();
}

void QxOpenedSessionState::Suspend(QxSession& session) const {
  // Unlike Close, the state changes only after the pool has suspended; on failure the session
  // stays Opened.
  if (!PoolOf(session)->Suspend()) {
    throw base::QxException(
        "OpenedSessionState::Close - cannot suspend connections pool");
  }
  session.SetState(SessionStates().suspended);
}

void QxOpenedSessionState::Destroy(QxSession& session) const {
  // Close sets Closed, stops the pool and wakes the waiters; Initial's Destroy then moves the
  // session to Terminal and detaches the pool. If Close throws, Destroy stops there with the
  // session Closed.
  Close(session);
  SessionStates().initial->Destroy(session);
}

bool QxOpenedSessionState::CancelThread(QxSession& session,
                                        unsigned long threadId) const {
  // The thread id is handed to the pool unchanged, and the pool's answer is returned.
  return PoolOf(session)->CancelThread(threadId);
}

std::shared_ptr<QxIPC> QxOpenedSessionState::AquireConnection(
    QxSession&, QxIfPoolManager* pool,
    const base::QxDeadline& deadline) const {
  // A connection is taken from the pool under the caller's deadline; Held turns a null pool into
  // QxSessionDestroyed.
  return Held(pool).GetReady(deadline);
}

void QxOpenedSessionState::ReleaseConnection(
    QxSession&, QxIfPoolManager* pool,
    std::shared_ptr<QxIPC> connection) const {
  // Gives the connection back to the pool for reuse.
  Held(pool).Release(connection);
}

std::string QxOpenedSessionState::GetName() const { return "Opened State"; }

// ---------------------------------------------------------------------------
// Suspended

std::unique_ptr<QxSessionState> QxSuspendedSessionState::Clone() const {
  return std::unique_ptr<QxSessionState>(new QxSuspendedSessionState);
}

void QxSuspendedSessionState::Open(QxSession& session, const std::string& spec,
                                   const ConnSettings& settings) const {
  // Opened's Open only reinitialises the pool and sets no state, so a suspended session stays
  // Suspended after reopening.
  SessionStates().opened->Open(session, spec, settings);
}

void QxSuspendedSessionState::Open(QxSession& session,
                                   const std::list<std::string>& addresses,
                                   const ConnSettings& settings) const {
  SessionStates().opened->Open(session, addresses, settings);
}

void QxSuspendedSessionState::Close(QxSession& session) const {
  // Uses Opened's Close, so waiters blocked in WaitForChange are woken and find the Closed state.
  SessionStates().opened->Close(session);
}

void QxSuspendedSessionState::Resume(QxSession& session) const {
  // The state becomes Opened before Wakeup, so borrowers woken from WaitForChange call again and
  // meet Opened. If the pool's Resume fails, the exception is thrown with the state already
  // Opened.
  session.SetState(SessionStates().opened);
  std::shared_ptr<QxIfPoolManager> pool = PoolOf(session);
  pool->Wakeup();
  if (!pool->Resume()) {
    throw base::QxException("SuspendedSessionState::Resume error");
  }
}

void QxSuspendedSessionState::Destroy(QxSession& session) const {
  // Same path as Opened: close the pool, then move to Terminal and detach it.
  SessionStates().opened->Destroy(session);
}

bool QxSuspendedSessionState::CancelThread(QxSession& session,
                                           unsigned long threadId) const {
  // The pool still exists while suspended, so cancelling is handled as in Opened.
  return SessionStates().opened->CancelThread(session, threadId);
}

std::shared_ptr<QxIPC> QxSuspendedSessionState::AquireConnection(
    QxSession&, QxIfPoolManager* pool,
    const base::QxDeadline& deadline) const {
  // The borrower blocks until the state changes or the deadline passes. True raises QxNeedRecall
  // so the caller repeats the call against the new state. A false result is reported as a plain
  // QxException.
  if (Held(pool).WaitForChange(deadline)) {
    throw base::QxNeedRecall("function should be recalled");
  }
  throw base::QxException(
      "SuspendedSessionState::AquireConnection - a waiting for a change of a "
      "state is failed");
}

void QxSuspendedSessionState::ReleaseConnection(
    QxSession&, QxIfPoolManager* pool,
    std::shared_ptr<QxIPC> connection) const {
  // Connections lent before the suspension still go back to the pool.
  Held(pool).Release(connection);
}

std::string QxSuspendedSessionState::GetName() const {
  return "Suspended State";
}

// ---------------------------------------------------------------------------
// Closed

std::unique_ptr<QxSessionState> QxClosedSessionState::Clone() const {
  return std::unique_ptr<QxSessionState>(new QxClosedSessionState);
}

void QxClosedSessionState::Open(QxSession& session, const std::string& spec,
                                const ConnSettings& settings) const {
  // Reopening after Close goes through Initial: Init and RunMaintainer run again, and the session
  // becomes Opened only if both succeed.
  SessionStates().initial->Open(session, spec, settings);
}

void QxClosedSessionState::Open(QxSession& session,
                                const std::list<std::string>& addresses,
                                const ConnSettings& settings) const {
  SessionStates().initial->Open(session, addresses, settings);
}

void QxClosedSessionState::Destroy(QxSession& session) const {
  // The pool is already closed, so the session goes straight to Terminal and the pool is detached.
  SessionStates().initial->Destroy(session);
}

std::shared_ptr<QxIPC> QxClosedSessionState::AquireConnection(
    QxSession&, QxIfPoolManager*, const base::QxDeadline&) const {
  // Refused at once without waiting, whatever the deadline.
  throw base::QxSessionClosed();
}

void QxClosedSessionState::ReleaseConnection(
    QxSession&, QxIfPoolManager* pool,
    std::shared_ptr<QxIPC> connection) const {
  // A connection lent before the close is closed rather than returned to the closed pool.
  Held(pool).CloseConnection(connection);
}

std::string QxClosedSessionState::GetName() const { return "Closed State"; }

// ---------------------------------------------------------------------------
// Terminal

std::unique_ptr<QxSessionState> QxTerminalSessionState::Clone() const {
  return std::unique_ptr<QxSessionState>(new QxTerminalSessionState);
}

void QxTerminalSessionState::Open(QxSession&, const std::string&,
                                  const ConnSettings&) const {
  // Every Terminal operation throws QxSessionDestroyed, CancelThread included, which throws
  // instead of returning false.
  throw base::QxSessionDestroyed(kTerminalPlace);
}
void QxTerminalSessionState::Open(QxSession&, const std::list<std::string>&,
                                  const ConnSettings&) const {
  throw base::QxSessionDestroyed(kTerminalPlace);
}
void QxTerminalSessionState::Close(QxSession&) const {
  throw base::QxSessionDestroyed(kTerminalPlace);
}
void QxTerminalSessionState::Suspend(QxSession&) const {
  throw base::QxSessionDestroyed(kTerminalPlace);
}
void QxTerminalSessionState::Resume(QxSession&) const {
  throw base::QxSessionDestroyed(kTerminalPlace);
}
void QxTerminalSessionState::Destroy(QxSession&) const {
  throw base::QxSessionDestroyed(kTerminalPlace);
}
bool QxTerminalSessionState::CancelThread(QxSession&, unsigned long) const {
  throw base::QxSessionDestroyed(kTerminalPlace);
}
std::shared_ptr<QxIPC> QxTerminalSessionState::AquireConnection(
    QxSession&, QxIfPoolManager*, const base::QxDeadline&) const {
  throw base::QxSessionDestroyed(kTerminalPlace);
}
void QxTerminalSessionState::ReleaseConnection(QxSession&, QxIfPoolManager*,
                                               std::shared_ptr<QxIPC>) const {
  throw base::QxSessionDestroyed(kTerminalPlace);
}
void QxTerminalSessionState::SetSessionManager(QxSession&,
                                               QxIfSessionManager*) const {
  throw base::QxSessionDestroyed(kTerminalPlace);
}
std::string QxTerminalSessionState::GetName() const {
  return "Terminal State";
}

// ---------------------------------------------------------------------------
// Table

QxSessionStateTable::QxSessionStateTable()
    : initial(nullptr), opened(nullptr), closed(nullptr), suspended(nullptr),
      terminal(nullptr) {
  // The states are held in unique_ptrs first, so if a later new throws, those already made are
  // freed. Only once all five exist are they released into the raw pointers, which are never
  // deleted.
  std::unique_ptr<QxSessionState> made[5] = {
      std::unique_ptr<QxSessionState>(new QxInitialSessionState),
      std::unique_ptr<QxSessionState>(new QxOpenedSessionState),
      std::unique_ptr<QxSessionState>(new QxClosedSessionState),
      std::unique_ptr<QxSessionState>(new QxSuspendedSessionState),
      std::unique_ptr<QxSessionState>(new QxTerminalSessionState)};
  // Shared for the whole life of the process.
  initial = made[0].release();
  opened = made[1].release();
  closed = made[2].release();
  suspended = made[3].release();
  terminal = made[4].release();
}

const QxSessionStateTable& SessionStates() {
  // Every call returns the same table.
  return *patterns::QxSingleton<QxSessionStateTable>::Instance();
}

// This is dynamic initialisation; code in other files that runs during static initialisation may
// read States while it is still null, and SessionStates() has no such limit.
const QxSessionStateTable* const States = &SessionStates();

}  // namespace ipc
}  // namespace quvex
