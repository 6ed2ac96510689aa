// QxPersistentPoolManager: a pool that keeps its connections open between
// exchanges, watched by a maintain thread of its own.
//
// Two lists hold the pooled connections: the ready pool (established, idle,
// oldest first) and the pending pool (connects still in progress). The
// maintain thread runs Maintain: one pass after the other it lets the
// subclass correct the number of connections (BeginPass), then waits with
// one poll on the control pipe, the pending connects and the ready
// connections that have been idle for kWatchAfter, and reacts to the first
// ready one (a command, a broken idle connection, a finished connect) or to
// its deadline: the nearest idle expiry, or the moment the next idle
// connection is due to be watched.
//
// Borrowers never poll, and a connection that goes back and forth between
// the ready pool and its borrowers costs the maintain thread nothing: one
// just given back is not watched at once (so its next reply, when it is
// lent again at once, does not wake the thread), and the thread is told of
// it only when it must act on it before the deadline it is waiting for,
// which it publishes under the ready pool's lock (m_maintainerWakesAt).
// Other threads wake it through the control pipe when what it watches
// changes in a way it must act on: a connection closed, one more connection
// requested, new settings or addresses (commands 0x101 stop, 0x102
// re-poll, 0x10a released, 0x10b closed; see pool_events.h).
//
// A connection given back (Release) goes into the ready pool only when the
// exchange left nothing read ahead on it (bytes after the reply would be the
// next borrower's "reply") and the subclass still wants it (Poolable: the
// client pool refuses one whose address a ReInit removed); otherwise it is
// closed. Whatever a peer sends later is found before the connection's next
// request goes out (the client pool's GetReady), or by the maintain thread
// once it watches the idle connection.
//
// Borrowers wait on the pool's event "PoolManager::GMultiEvent": in
// _WaitReady for a ready connection (one step of at most one second at a
// time, after which they look at the ready pool again, so a wake-up lost to
// another waiter costs at most a second), and in Sleep while the session is
// suspended. A given-back connection sets the event only while a borrower
// has announced that it waits (m_waitingBorrowers, under the ready pool's
// lock, so that no wake-up is lost to the announcement).
//
// How connections are made, counted and handed out is the subclass's
// (QxPersistentClientPoolManager).
//
// In a forked child that inherited the pool open (IsInherited), stopping the
// maintainer and destroying the pool neither join the parent's maintain
// thread (it does not exist there), nor write to its control pipe (shared with
// the parent), nor take the pools' locks (a thread of the parent may have held
// one): the thread object and the pipe are left as they are, and the pooled
// connections only close the child's copies of their descriptors.
//
// Thread-safety: safe for concurrent use by the maintain thread, any number
// of borrowers and the thread that opens, suspends or closes the session.
// Locks: each list has its own mutex, which also guards m_maintainerWakesAt
// and m_waitingBorrowers' increments (ready pool) and the connections' idle
// marks; the registry of connections (m_registryLock), the cancel list,
// m_sleepLock and m_controlLock are separate. Orders that occur: ready pool
// before pending pool; ready pool before the event's internal lock; ready
// pool before m_registryLock and m_controlLock (idle expiry closes
// connections under the ready pool's lock). The maintain thread holds no pool
// lock while it polls. The lent flag of a connection is set and cleared
// under the ready pool's lock or while the borrower holds it alone.
#ifndef QUVEX_IPC_SESSIONS_QX_POOL_PERSISTENT_H_
#define QUVEX_IPC_SESSIONS_QX_POOL_PERSISTENT_H_

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "base/qx_control.h"
#include "base/qx_event.h"
#include "ipc/sessions/maintain_thread.h"
#include "ipc/sessions/qx_ready.h"
#include "ipc/sessions/session_pool_manager.h"

namespace quvex {
namespace ipc {

class QxPersistentPoolManager : public QxSessionPoolManager,
                                public QxIfMaintainedPool {
 public:
  ~QxPersistentPoolManager() override;

  bool Resume() override;
  void Wakeup() override;
  bool RunMaintainer() override;
  bool StopMaintainer() override;
  void Release(const std::shared_ptr<QxIPC>& connection) override;
  void CloseConnection(const std::shared_ptr<QxIPC>& connection) override;
  void AbortLent() override;

  // The maintain loop (on the maintain thread only).
  void Maintain() override;

  // Broadcasts EventStateChanged and returns once no thread is left in Sleep.
  void WakeUpAll();
  // Asks the thread with this id to stop waiting for a connection; true when
  // it acknowledged within 3 seconds.
  virtual bool RequestCancel(unsigned long threadId);
  // Throws QxThreadCanceled ("PP-Manager::GetReady") when a cancel request
  // for the calling thread is pending.
  void CheckCancelAndExitIfNeed();

  // Codes that end a Sleep, and that RequestCancel waits for.
  static const std::set<int> m_sleep_ids;
  static const std::set<int> m_cancel_ids;

  // How long a connection stays in the ready pool before the maintain
  // thread watches it.
  static constexpr std::chrono::milliseconds kWatchAfter{1000};

 protected:
  explicit QxPersistentPoolManager(QxIpcFactory* factory);

  // Stops the maintain thread (if it runs) and closes the pooled
  // connections. Idempotent; the subclass's destructor calls it first, so the
  // loop never runs on a half-destroyed object.
  void Shutdown();

  void OnAddressesChanged(const std::list<std::string>& added) override;
  void ClearPools() override;
  void CloseSurplus(unsigned count) override;
  void Repoll() override;
  void PrintStatistics(std::ostream& out, int seconds) override;

  // Waits, with `lock` released, until a code of m_sleep_ids arrives for this
  // thread or the deadline passes (QxTimedOut). Returns true.
  virtual bool Sleep(const base::QxDeadline& deadline,
                     boost::unique_lock<boost::mutex>& lock);
  // One wait for a change that may make a connection available: returns when
  // looking at the ready pool again makes sense (a connection was released or
  // closed, or a one-second step passed before the deadline); throws
  // QxTimedOut at the deadline, QxNeedRecall when the session state changed,
  // QxThreadCanceled on a cancel request for this thread. A failed connect
  // (code 263) also ends the wait.
  virtual void _WaitReady(const base::QxDeadline& deadline);

  // Maintain-loop hooks of the subclass.
  virtual void BeginPass() = 0;
  virtual bool AddPendingToWaitList(QxEventList& list) = 0;
  virtual void ProcessDonorPool(const QxEventEntry& entry) = 0;
  virtual void ProcessEstablishedPool(const QxEventEntry& entry) = 0;
  virtual void RemoveExpired() {}
  virtual void ComputeIdleTimeout(base::QxTimeout& timeout) {}
  virtual bool WaitInSteps() = 0;

  // Sends a command to the maintain thread, unless none runs.
  void SendCommand(int command);
  // One more closed connection in the statistics (when they are on).
  void CountClosed();
  // Files a new connection with the pool (before it enters a list), so
  // that AbortLent finds it whenever it is lent out. ICloseConnection takes
  // it off again before it closes it.
  void Adopt(const std::shared_ptr<QxIPC>& connection);
  // Appends a connection to the ready pool, marked idle from now; the ready
  // pool locked.
  void PutReady(const std::shared_ptr<QxIPC>& connection);
  // The connection leaves the ready pool for a borrower: lent and counted;
  // the ready pool locked.
  void Lend(const std::shared_ptr<QxIPC>& connection);
  // A borrower announces that it will wait for a ready connection (the
  // ready pool locked), and that it no longer does.
  void AnnounceWait() { ++m_waitingBorrowers; }
  void EndWait() { --m_waitingBorrowers; }
  bool BorrowersWait() const { return m_waitingBorrowers.load() > 0; }
  void ICloseConnection(std::shared_ptr<QxIPC>& connection, bool inUse) override;
  // Whether a connection given back may go into the ready pool; called with
  // the ready pool locked. This base takes every one.
  virtual bool Poolable(const std::shared_ptr<QxIPC>& connection) { return true; }

  // The warning for an idle connection that shows events: "<connection> is
  // probably broken (event=0x<revents>) make pause...".
  static void WarnProbablyBroken(const QxIPC& connection, unsigned revents);

  struct ConnectionPool {
    boost::mutex lock;
    QxConnectionList connections;
  };

  std::string m_name;
  base::QxMultiEvent m_cancelAck;
  ConnectionPool m_readyPool;
  ConnectionPool m_pendingPool;

 private:
  // One pass of Maintain; false when the control pipe is broken and the loop
  // must end.
  bool MaintainPass(const std::shared_ptr<base::QxControl>& control);
  // Builds the wait list's ready-pool entries (the connections idle for
  // kWatchAfter) and lowers the timeout to the moment the next one is due;
  // the ready pool locked.
  void WatchIdle(QxEventList& list, base::QxTimeout& timeout,
                 std::chrono::steady_clock::time_point now);
  // Whether a connection just put back into the ready pool needs the
  // maintain thread before the deadline it waits for; the ready pool locked.
  bool NeedsMaintainer(const QxIPC& connection,
                       std::chrono::steady_clock::time_point now) const;
  // Removes every cancel request of `threadId`, acknowledges and throws.
  [[noreturn]] void HonourCancel(unsigned long threadId);
  void MaintainerEnded();
  // StopMaintainer in a forked child that inherited the pool (see above).
  void AbandonMaintainer();

  // m_controlLock guards the control pipe pointer and m_maintainerRunning.
  // Commands are written only while the maintain thread runs: once it has
  // ended nobody reads the pipe, and a full pipe would block every sender.
  boost::mutex m_controlLock;
  std::shared_ptr<base::QxControl> m_keeper_ctl;
  bool m_maintainerRunning;
  std::unique_ptr<QxMaintainThread> m_keeper;

  // Every connection of the pool that is open, for AbortLent: it shuts
  // down those whose lent flag is set. A connection leaves the registry
  // before it is closed, so AbortLent never meets a closing descriptor.
  // Changed only when connections are made or closed.
  boost::mutex m_registryLock;
  std::set<QxIPC*> m_registry;

  // When the maintain thread's current wait ends (time_point::max() for no
  // limit); written by the maintain thread under the ready pool's lock
  // before it polls, read under that lock by Release.
  std::chrono::steady_clock::time_point m_maintainerWakesAt;
  // Borrowers that found the ready pool empty and wait for a connection.
  std::atomic<int> m_waitingBorrowers;

  boost::mutex m_cancelLock;
  std::list<unsigned long> m_cancelRequests;  // newest first

  // m_sleepLock guards the sleeper bookkeeping. Each sleeper is filed under
  // the wake-up generation in which it started to sleep; WakeUpAll starts a
  // new generation and waits only for the sleepers of earlier ones, so a
  // thread that goes back to sleep after the broadcast cannot hold it up.
  boost::mutex m_sleepLock;
  boost::condition_variable_any m_sleepCond;
  int m_sleep_num;
  unsigned long long m_sleepGeneration;
  std::map<unsigned long long, int> m_sleepers;

  std::atomic<int> m_closedCount;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_QX_POOL_PERSISTENT_H_
