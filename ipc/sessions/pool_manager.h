// QxIfPoolManager and QxIfSessionPoolManager: what a session asks of the pool
// under it.
//
// A session never opens a connection itself. Its pool manager keeps the
// address list and the settings, makes and keeps the connections, lends one
// to each Execute call (GetReady) and takes it back (Release) or closes it
// (CloseConnection), can be suspended while the daemon reloads, and appends
// its statistics to a file. The session states drive it through Init/ReInit,
// RunMaintainer/StopMaintainer, Close, Suspend/Resume/Wakeup, WaitForChange
// and CancelThread.
//
// Ownership: a session holds its pool manager by std::shared_ptr, and every
// Execute call holds another share for as long as it runs, so a call that
// outlives the session's close or destruction still finds its pool.
//
// Thread-safety: implementations are safe for concurrent use by any number of
// borrowers, the maintain thread and the thread that opens, suspends or
// closes the session.
#ifndef QUVEX_IPC_SESSIONS_POOL_MANAGER_H_
#define QUVEX_IPC_SESSIONS_POOL_MANAGER_H_

#include <list>
#include <memory>
#include <string>

#include "base/qx_time.h"
#include "ipc/sessions/conn_settings.h"

namespace quvex {
namespace ipc {

class QxIPC;

// An optional gatekeeper of a pool's connections. Nothing in the programs
// installs one; the pool consults it when it is set.
class QxIfSessionManager {
 public:
  virtual ~QxIfSessionManager() = default;
  // A new connection; false refuses it (the pool closes it).
  virtual bool AcceptConnection(const std::shared_ptr<QxIPC>& connection) = 0;
  // A connection that is about to be closed.
  virtual void OnConnectionClosing(std::shared_ptr<QxIPC> connection) = 0;
};

class QxIfPoolManager {
 public:
  virtual ~QxIfPoolManager() = default;

  // Stores the addresses (adjacent duplicates dropped) and the settings and
  // makes the initial connections.
  virtual bool Init(const std::list<std::string>& addresses,
                    const ConnSettings& settings, bool bAtLeastOne) = 0;
  // Changes the addresses and settings of an open pool in place.
  virtual bool ReInit(const std::list<std::string>& addresses,
                      const ConnSettings& settings, bool bAtLeastOne) = 0;
  // Closes the pooled connections and forgets addresses and settings.
  virtual bool Close() = 0;
  virtual bool Suspend() = 0;
  virtual bool Resume() = 0;
  // Asks the thread with this id to stop waiting for a connection.
  virtual bool CancelThread(unsigned long threadId) = 0;
  // Waits until something changes that may end a suspension.
  virtual bool WaitForChange(const base::QxDeadline& deadline) = 0;
  // Tells every waiting borrower that the session state changed.
  virtual void Wakeup() = 0;
  virtual bool RunMaintainer() = 0;
  virtual bool StopMaintainer() = 0;
  // The addresses joined by ", ".
  virtual std::string AddressesToString() = 0;
  // Lends a ready connection, waiting until the deadline.
  virtual std::shared_ptr<QxIPC> GetReady(const base::QxDeadline& deadline) = 0;
  // Takes a lent connection back after a successful exchange.
  virtual void Release(const std::shared_ptr<QxIPC>& connection) = 0;
  // Closes a lent connection (after a failed exchange, or a closed session).
  virtual void CloseConnection(const std::shared_ptr<QxIPC>& connection) = 0;
  virtual void SetSessionManager(QxIfSessionManager* manager) = 0;
  virtual void CorrectConnectionsNum(int count) = 0;
  // A copy of the current settings (they change under ReInit and Close).
  virtual ConnSettings GetSettings() = 0;
  virtual void AppendStatistics(const std::string& path) = 0;
  // Shuts down the connections that are lent out, so that exchanges under
  // way on them fail at once (the session is being destroyed).
  virtual void AbortLent() {}
};

class QxIfSessionPoolManager : public virtual QxIfPoolManager {
 public:
  void SetSessionManager(QxIfSessionManager* manager) override {
    m_sessionManager = manager;
  }

 protected:
  // Not owned. Set before the pool is opened, if at all.
  QxIfSessionManager* m_sessionManager = nullptr;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_POOL_MANAGER_H_
