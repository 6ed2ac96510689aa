// The common session: opening on an address list, the Execute algorithm
// (acquire, run, release or close), lifecycle through the states.
#include "ipc/sessions/qx_session.h"

#include <boost/thread/locks.hpp>

#include "base/qx_exception.h"
#include "ipc/sessions/ipc_log.h"
#include "ipc/sessions/pid_file.h"
#include "ipc/transport/qx_ipc.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"

namespace quvex {
namespace ipc {

namespace {

// Releases one counted call when the call ends, however it ends.
class CallCount {
 public:
  explicit CallCount(RefCounter& counter) : m_counter(counter) {}
  ~CallCount() { m_counter.Release(); }
  CallCount(const CallCount&) = delete;
  CallCount& operator=(const CallCount&) = delete;

 private:
  RefCounter& m_counter;
};

}  // namespace

QxSession::QxSession(std::shared_ptr<QxIfPoolManager> poolManager,
                     bool poolOptional)
    : m_poolManager(std::move(poolManager)),
      m_state(SessionStates().initial),
      m_terminated(false) {
  if (!m_poolManager && !poolOptional) {
    QX_IPC_LOG(base::kLogError,
               "Session::ctor - a null pointer to a pool manager");
    throw base::QxParameterError("Session::ctor", "PoolManager");
  }
}

QxSession::~QxSession() { Terminate(); }

void QxSession::RefuseIfInherited(const char* place) const {
  if (!m_claim.IsInherited()) return;
  throw base::QxException(std::string(place) +
                          " - the session belongs to the process this one "
                          "was forked from: a forked process opens sessions "
                          "of its own");
}

void QxSession::LeaveToParent() {
  // No lock, wait or pool call: they belong to threads of the parent. The
  // pool's share is kept for the life of this process, so that neither its
  // maintain thread is joined nor its event and conditions destroyed here;
  // nothing of the parent's connections is shut down.
  if (m_poolManager) {
    new std::shared_ptr<QxIfPoolManager>(std::move(m_poolManager));
  }
  m_refCounter.Abandon();
}

void QxSession::Terminate() {
  if (m_claim.IsInherited()) {
    LeaveToParent();
    return;
  }
  {
    boost::lock_guard<boost::mutex> lock(m_stateLock);
    if (m_terminated) return;
    m_terminated = true;
  }
  const std::shared_ptr<QxIfPoolManager> pool = PoolManager();
  try {
    GetState()->Destroy(*this);
  } catch (const std::exception& e) {
    QX_IPC_LOG(base::kLogWarn, std::string("Session::dtor - ") + e.what());
  }
  // Borrowers waiting for a connection have been woken and leave with
  // QxSessionClosed or QxSessionDestroyed; exchanges under way are cut short
  // (their connections are shut down), so that none of them can hold the
  // destruction up for long. None of them may find this object gone, so the
  // wait has no time limit.
  if (pool && m_refCounter.Count() > 0) pool->AbortLent();
  m_refCounter.Wait(0, true);
}

std::unique_ptr<QxSessionState> QxSession::GetState() {
  boost::lock_guard<boost::mutex> lock(m_stateLock);
  return m_state->Clone();
}

void QxSession::SetState(const QxSessionState* state) {
  boost::lock_guard<boost::mutex> lock(m_stateLock);
  m_state = state;
}

std::shared_ptr<QxIfPoolManager> QxSession::PoolManager() {
  boost::lock_guard<boost::mutex> lock(m_stateLock);
  return m_poolManager;
}

std::shared_ptr<QxIfPoolManager> QxSession::DetachPoolManager() {
  boost::lock_guard<boost::mutex> lock(m_stateLock);
  std::shared_ptr<QxIfPoolManager> pool;
  pool.swap(m_poolManager);
  return pool;
}

bool QxSession::Open(const std::string& spec, const ConnSettings& settings) {
  return Open(std::list<std::string>(1, spec), settings, nullptr);
}

bool QxSession::Open(const std::list<std::string>& specs,
                     const ConnSettings& settings,
                     std::vector<std::string>* expanded) {
  RefuseIfInherited("Session::Open");
  std::list<std::string> addresses;
  for (const std::string& spec : specs) {
    if (ParsePidFile(addresses, spec)) continue;
    QxIpcFactory* factory = patterns::QxSingleton<QxIpcFactory>::Instance();
    if (!factory->CreateAddress(spec)) {
      QX_IPC_LOG(base::kLogError, "can`t create incorrect address: " + spec);
      throw base::QxParameterError("Session::Open", "address", spec);
    }
    addresses.push_back(spec);
  }
  // A closed session may be opened again; calls still running keep their
  // count, so a later Close still waits for them.
  m_refCounter.ClearCancel();
  GetState()->Open(*this, addresses, settings);
  m_claim.Claim();
  if (expanded != nullptr) {
    expanded->assign(addresses.begin(), addresses.end());
  }
  return true;
}

bool QxSession::Close() {
  // Closing is what a child that inherited the session may want, from a
  // destructor too: it forgets the parent's connections instead of failing.
  if (m_claim.IsInherited()) {
    LeaveToParent();
    return true;
  }
  GetState()->Close(*this);
  m_refCounter.Wait(0, true);
  m_claim.Drop();
  return true;
}

bool QxSession::Suspend() {
  RefuseIfInherited("Session::Suspend");
  GetState()->Suspend(*this);
  return true;
}

bool QxSession::Resume() {
  RefuseIfInherited("Session::Resume");
  GetState()->Resume(*this);
  return true;
}

bool QxSession::Suspend(int /*seconds*/) { return Suspend(); }

void QxSession::AppendStatistics(const std::string& path) {
  RefuseIfInherited("Session::AppendStatistics");
  std::shared_ptr<QxIfPoolManager> pool = PoolManager();
  if (pool) pool->AppendStatistics(path);
}

void QxSession::ReleaseConnection(std::shared_ptr<QxIPC> connection) {
  RefuseIfInherited("Session::ReleaseConnection");
  GetState()->ReleaseConnection(*this, connection);
  m_refCounter.Release();
}

std::string QxSession::AddressesOf(
    const std::shared_ptr<QxIfPoolManager>& pool) {
  return pool ? pool->AddressesToString() : std::string();
}

void QxSession::CloseLent(const std::shared_ptr<QxIfPoolManager>& pool,
                          const std::shared_ptr<QxIPC>& connection) {
  if (pool) {
    pool->CloseConnection(connection);
  } else if (connection) {
    connection->Close();
  }
}

bool QxSession::Execute(QxProtocol* protocol, int seconds) {
  return Execute(protocol, base::QxDeadline(base::QxTimeout(
                               seconds, base::QxTimeout::Seconds)));
}

bool QxSession::Execute(QxProtocol* protocol, const base::QxTime& deadline) {
  RefuseIfInherited("Session::Execute");
  m_refCounter.Acquire(0);
  CallCount callCount(m_refCounter);
  process(protocol);

  // The call's own share: the pool outlives a Close or a destruction that
  // happens while this call still uses it.
  const std::shared_ptr<QxIfPoolManager> pool = PoolManager();

  // Acquisition: the earlier of the caller's deadline and now + the acquire
  // timeout.
  base::QxDeadline acquireDeadline(deadline);
  const base::QxTimeout acquireTimeout = GetAcquireTimeout();
  if (!acquireTimeout.IsInfinite()) {
    const base::QxDeadline limit(acquireTimeout);
    if (limit < acquireDeadline) acquireDeadline = limit;
  }

  // One copy of the state serves the whole call (a fresh one only when the
  // state changed while the call waited for a connection); the pool looked
  // up above goes with it, so neither is looked up again per step.
  std::unique_ptr<QxSessionState> state = GetState();
  std::shared_ptr<QxIPC> connection;
  try {
    if (!deadline.IsUndefined() && deadline <= base::QxTime()) {
      throw base::QxTimedOut("Session::Execute", deadline);
    }
    for (;;) {
      try {
        connection = state->AquireConnection(*this, pool.get(), acquireDeadline);
        break;
      } catch (const base::QxNeedRecall&) {
        QX_IPC_LOG(base::kLogDebug,
                   "Session::Execute - a state has been changed, call again");
        state = GetState();
      }
    }
  } catch (const base::QxTimedOut& timedOut) {
    OnAcquireTimeout(timedOut);
    throw;  // OnAcquireTimeout throws; this is only a guard
  } catch (const base::QxThreadCanceled& e) {
    QX_IPC_LOG(base::kLogDebug, std::string("Session::Execute - ") + e.what());
    throw;
  } catch (const std::exception& e) {
    QX_IPC_LOG(base::kLogError, "error for address(es) [" + AddressesOf(pool) +
                                    "]: " + e.what());
    throw;
  }

  // Run. A connection on which anything went wrong is closed through the
  // pool, never given back: whatever it still holds is no reply to the next
  // exchange.
  const base::QxTimeout& executeTimeout = GetExecuteTimeout();
  QX_IPC_LOG(base::kLogDebug, "Session::Execute - execute timeout is " +
                                  executeTimeout.ToString());
  const base::QxDeadline runDeadline =
      executeTimeout.IsInfinite() ? base::QxDeadline(deadline)
                                  : base::QxDeadline(executeTimeout);
  bool result = false;
  try {
    result = _Execute(protocol, connection, runDeadline);
    if (result) {
      // The state the connection was lent under: a pool closed meanwhile
      // refuses it (its address list is empty) and closes it.
      state->ReleaseConnection(*this, pool.get(), connection);
    } else {
      CloseLent(pool, connection);
    }
  } catch (const base::QxSessionDestroyed& e) {
    QX_IPC_LOG(base::kLogWarn,
               std::string("Session::Execute (session destroyed)- ") +
                   e.what());
    CloseLent(pool, connection);
    throw;
  } catch (const base::QxThreadCanceled& e) {
    QX_IPC_LOG(base::kLogDebug, std::string("Session::Execute - ") + e.what());
    CloseLent(pool, connection);
    throw;
  } catch (const std::exception& e) {
    QX_IPC_LOG(base::kLogError, "error for address(es) [" + AddressesOf(pool) +
                                    "]: " + e.what());
    CloseLent(pool, connection);
    throw;
  } catch (...) {
    // The framework's thread-exit exception, thread interruption.
    CloseLent(pool, connection);
    throw;
  }
  return result;
}

}  // namespace ipc
}  // namespace quvex
