// QxSessionPoolManager: the base implementation of every pool manager.
//
// It keeps the address list and the settings, the connect and accept
// parameters, the suspend gate (Pause) that every connection creation passes,
// the count of lent connections, the pool's multi-value event
// "PoolManager::GMultiEvent" on which borrowers wait, and the statistics
// file. Handing connections out, taking them back and keeping them open are
// left to the derived pools (QxPersistentPoolManager and
// QxPersistentClientPoolManager).
//
// The connect timeout comes from the environment variable QX_CONNECT_TIMEOUT
// (decimal seconds read with strtol when the pool is constructed; negative
// means no limit; default 10).
//
// fork(): a pool belongs to the process that initialised it, until it is
// closed. In a forked child a pool inherited that way refuses Init, ReInit
// and Close, and the derived pools refuse to lend its connections, at once,
// with QxException (place + " - the pool belongs to the process this one was
// forked from"); its teardown there leaves the parent's threads, pipes and
// locks alone (see QxPersistentPoolManager). Its session leaves it to the
// parent; any other owner must do the same (the process ends with _exit, or
// keeps it): destroying it in the child may wait for waiters of its event
// that only existed in the parent.
//
// Thread-safety: safe for concurrent use.
//  - m_configLock guards m_addresses, m_settings and m_statStart (ReInit may
//    run while the maintain thread creates connections from the list);
//  - m_pauseLock guards m_suspended and m_cancelled, and every change is
//    followed by a wake-up of all threads held in Pause;
//  - m_inUse, m_idleTimeout and m_statisticsOn are atomics (the last two
//    copies of the settings' fields that borrowers read on every exchange,
//    written with the settings under m_configLock); m_event locks itself;
//  - m_statFileLock serialises AppendStatistics.
// Leaf locks: nothing else is taken while m_configLock or m_pauseLock is held.
#ifndef QUVEX_IPC_SESSIONS_SESSION_POOL_MANAGER_H_
#define QUVEX_IPC_SESSIONS_SESSION_POOL_MANAGER_H_

#include <atomic>
#include <ctime>
#include <list>
#include <memory>
#include <ostream>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "base/qx_event.h"
#include "base/qx_fork.h"
#include "base/qx_timeout.h"
#include "ipc/sessions/pool_manager.h"

namespace quvex {
namespace ipc {

class QxIpcFactory;
class QxSessionPoolManager;

typedef std::list<std::shared_ptr<QxIPC>> QxConnectionList;

namespace Pool {
// One connected client connection to the first reachable address, in list
// order. Failures at every address but the last are logged at DEBUG; the
// last address's failure is thrown (std::logic_error "attempt to create
// connection to <address> failed: <reason>" for a connect failure); an empty
// pointer when the last address gives no connection object or the list is
// empty.
std::shared_ptr<QxIPC> CreateClientConnection(QxSessionPoolManager* manager);
// One connection accepted on `listening`, after the suspend gate.
std::shared_ptr<QxIPC> CreateServerConnection(
    QxSessionPoolManager* manager, const std::shared_ptr<QxIPC>& listening);
}  // namespace Pool

class QxSessionPoolManager : public QxIfSessionPoolManager {
 public:
  ~QxSessionPoolManager() override;

  bool Init(const std::list<std::string>& addresses,
            const ConnSettings& settings, bool bAtLeastOne) override;
  bool ReInit(const std::list<std::string>& addresses,
              const ConnSettings& settings, bool bAtLeastOne) override;
  bool Close() override;
  bool Suspend() override;
  bool Resume() override;
  void Wakeup() override;
  std::string AddressesToString() override;
  void CloseConnection(const std::shared_ptr<QxIPC>& connection) override;
  void CorrectConnectionsNum(int count) override {}
  ConnSettings GetSettings() override;
  void AppendStatistics(const std::string& path) override;

  // The suspend gate: returns at once when the pool is not suspended;
  // otherwise waits until it is resumed, or throws QxThreadCanceled
  // ("QxSessionPoolManager::Pause") when the pool is cancelled meanwhile.
  void Pause();
  // The number of threads the suspend gate holds at this moment
  // (diagnostics).
  int HeldAtGate();

  const base::QxTimeout& ConnectTimeout() const { return m_connectTimeout; }
  // Connections lent and not yet given back or closed.
  int BorrowedCount() const { return m_inUse.load(); }
  // The settings' idle timeout in seconds and statistics flag, without a
  // copy of the settings.
  int IdleTimeout() const { return m_idleTimeout.load(std::memory_order_relaxed); }
  bool StatisticsOn() const { return m_statisticsOn.load(std::memory_order_relaxed); }

 protected:
  explicit QxSessionPoolManager(QxIpcFactory* factory);

  // Makes the initial connections (called at the end of Init).
  virtual bool CreatePool(bool bAtLeastOne, bool bOkIfNoConnections) = 0;
  // Closes one connection; inUse tells that it had been lent out (then the
  // lent count goes down and EventConnectionClosed is set).
  virtual void ICloseConnection(std::shared_ptr<QxIPC>& connection,
                                bool inUse);
  virtual void OnAddressesChanged(const std::list<std::string>& added) {}
  // Closes the entries whose local (or remote) spec is in `addresses`.
  virtual void CloseByAddresses(QxConnectionList& list,
                                const std::list<std::string>& addresses,
                                bool local);
  // Closes the first `count` entries; then drops every empty entry.
  virtual void CloseFirst(QxConnectionList& list, unsigned count);
  virtual void ClearPools() {}
  virtual int TotalConnections() = 0;
  virtual void CloseRemovedAddresses(const std::list<std::string>& removed) {}
  virtual void CloseSurplus(unsigned count) {}
  virtual void Repoll() {}
  // Cancels the suspend gate for good (until the pool is initialised again).
  virtual void Cancel();
  virtual void PrintStatistics(std::ostream& out, int seconds) = 0;

  // Switching statistics on starts a new statistics period.
  void SetSettings(const ConnSettings& settings);
  // True in a forked child when the pool was open in the parent (see above).
  bool IsInherited() const { return m_claim.IsInherited(); }
  // Throws the QxException of an inherited pool (see above).
  void RefuseIfInherited(const char* place) const;
  // A copy of the address list.
  std::list<std::string> Addresses();
  // Whether `spec` is one of the addresses (a ReInit may have removed it).
  bool IsListedAddress(const std::string& spec);

  QxIpcFactory* const m_factory;
  const base::QxTimeout m_connectTimeout;
  const int m_connectAttempts;
  const int m_acceptBacklog;
  const base::QxTimeout m_acceptTimeout;
  // The count of lent connections; it never goes below 0.
  class LentCount {
   public:
    int load() const { return m_count.load(); }
    LentCount& operator++() {
      ++m_count;
      return *this;
    }
    LentCount& operator--();

   private:
    std::atomic<int> m_count{0};
  };
  LentCount m_inUse;
  base::QxMultiEvent m_event;

 private:
  friend std::shared_ptr<QxIPC> Pool::CreateClientConnection(
      QxSessionPoolManager* manager);
  friend std::shared_ptr<QxIPC> Pool::CreateServerConnection(
      QxSessionPoolManager* manager, const std::shared_ptr<QxIPC>& listening);

  // Read without any lock, before anything else is touched.
  base::ProcessClaim m_claim;

  boost::mutex m_pauseLock;
  boost::condition_variable_any m_pauseCond;
  bool m_suspended;
  bool m_cancelled;
  int m_heldAtGate = 0;  // under m_pauseLock

  boost::mutex m_configLock;
  std::list<std::string> m_addresses;
  ConnSettings m_settings;
  time_t m_statStart;
  std::atomic<int> m_idleTimeout{0};
  std::atomic<bool> m_statisticsOn{false};

  boost::mutex m_statFileLock;
};

// The connect timeout that a pool constructed now would use.
base::QxTimeout ConnectTimeoutFromEnvironment();

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_SESSION_POOL_MANAGER_H_
