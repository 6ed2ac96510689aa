// QxPersistentClientPoolManager: the pool under every client session.
//
// It keeps a number of connections to the session's addresses open: the
// wanted number starts at the settings' minimum, goes up by one whenever a
// borrower finds every connection busy (never above a non-zero maximum), and
// down by one whenever a connection beyond the minimum is closed for being
// idle longer than the settings' timeout. The maintain thread makes the
// connections still missing, replaces broken ones, finishes pending connects
// and closes expired ones; borrowers never connect (except the first minimum
// made by Init on the opening thread).
//
// A ready connection on which something waits to be read, or whose peer has
// gone, is never lent: it is closed (and replaced by the maintain thread)
// instead. The test is the reply's first read, made without waiting before
// the request goes out (one system call, after which the reply's wait
// starts with the readiness wait): anything it finds came unasked.
//
// The first `min` connections made are permanent (they never expire); only
// connections made on request carry an idle expiry, set when an exchange
// gives them back (Release).
//
// A connect that the maintain thread makes for a wanted connection and that
// fails is told to the borrowers that wait for one; those inside a
// FailedConnectEndsWait scope stop waiting (a balanced set then tries its
// next server at once), and so do all of them once SetFailedConnectEndsWaits
// is on, except those inside a FailedConnectKeepsWait scope; the others wait
// on. The next connect is made kRetryFailedAfter later, whoever asks for a
// pass meanwhile.
//
// Thread-safety: safe for concurrent use. m_totalLock, m_wantedLock and
// m_clientStatLock are leaf locks, taken in the orders: ready pool before
// m_totalLock before m_wantedLock; m_totalLock before m_clientStatLock; ready
// pool before pending pool.
#ifndef QUVEX_IPC_SESSIONS_QX_POOL_PERSISTENT_CLIENT_H_
#define QUVEX_IPC_SESSIONS_QX_POOL_PERSISTENT_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "ipc/sessions/qx_pool_persistent.h"

namespace quvex {
namespace ipc {

// While one lives on a thread, a borrower on that thread whose wait for a
// connection meets a failed connect stops waiting at once: GetReady throws
// QxException "PCP-Manager::GetReady - no connection: the connect has
// failed", and within kRetryFailedAfter of a failed connect it does not
// even wait for a new attempt. A caller that has somewhere else to send its
// request (another server of a balanced set) opens one around the attempt;
// without it the borrower waits on, until its deadline, for the peer to come
// back.
class FailedConnectEndsWait {
 public:
  FailedConnectEndsWait();
  ~FailedConnectEndsWait();
  FailedConnectEndsWait(const FailedConnectEndsWait&) = delete;
  FailedConnectEndsWait& operator=(const FailedConnectEndsWait&) = delete;

  // Whether one lives on the calling thread.
  static bool Active();
};

// While one lives on a thread, a borrower on that thread waits until its
// deadline for a peer that cannot be reached, also on a pool whose
// SetFailedConnectEndsWaits is on: connects are retried every
// kRetryFailedAfter meanwhile, and the first that succeeds serves it. For
// an exchange whose failure costs more than a wait for a peer that may be
// restarting, among others that should not wait for it. A
// FailedConnectEndsWait scope on the same thread still ends the wait.
class FailedConnectKeepsWait {
 public:
  FailedConnectKeepsWait();
  ~FailedConnectKeepsWait();
  FailedConnectKeepsWait(const FailedConnectKeepsWait&) = delete;
  FailedConnectKeepsWait& operator=(const FailedConnectKeepsWait&) = delete;

  // Whether one lives on the calling thread.
  static bool Active();
};

class QxPersistentClientPoolManager : public QxPersistentPoolManager {
 public:
  // Within this time after a failed connect (and none made since), a
  // borrower in a FailedConnectEndsWait scope that finds no ready
  // connection gives up without asking for another connect: a peer that
  // refuses connects is not asked again on every request.
  static constexpr std::chrono::milliseconds kRetryFailedAfter{1000};

  // `factory` is the process-wide QxIpcFactory; it must outlive the pool.
  explicit QxPersistentClientPoolManager(QxIpcFactory* factory);
  ~QxPersistentClientPoolManager() override;

  bool Init(const std::list<std::string>& addresses,
            const ConnSettings& settings, bool bAtLeastOne) override;
  bool ReInit(const std::list<std::string>& addresses,
              const ConnSettings& settings, bool bAtLeastOne) override;
  bool CancelThread(unsigned long threadId) override;
  bool WaitForChange(const base::QxDeadline& deadline) override;
  // The longest-idle ready connection; when none is free and every wanted
  // connection exists, asks for one more (within the maximum) and waits.
  // Throws QxTimedOut at the deadline (an undefined deadline waits without
  // limit), QxNeedRecall when the session state changed, QxThreadCanceled on
  // a cancel request for this thread.
  std::shared_ptr<QxIPC> GetReady(const base::QxDeadline& deadline) override;
  void CorrectConnectionsNum(int count) override;
  int TotalConnections() override;
  // The wanted number of connections.
  int WantedConnections();
  // On: every borrower gives up its wait for a connection at a failed
  // connect, with the QxException of a FailedConnectEndsWait scope; unlike
  // one in such a scope it still has a connect made for it first (at most
  // kRetryFailedAfter after the last failed one), so that a peer back since
  // then is found. For an owner whose peer, once it has answered, has gone
  // (for good, or for a restart not worth waiting for) when it cannot be
  // reached; a borrower in a FailedConnectKeepsWait scope waits on all the
  // same. Off at construction: a borrower waits until its deadline for a
  // peer that may still be starting.
  void SetFailedConnectEndsWaits(bool on);

 protected:
  bool CreatePool(bool bAtLeastOne, bool bOkIfNoConnections) override;
  void ICloseConnection(std::shared_ptr<QxIPC>& connection,
                        bool inUse) override;
  void CloseRemovedAddresses(const std::list<std::string>& removed) override;
  void PrintStatistics(std::ostream& out, int seconds) override;
  void BeginPass() override;
  bool AddPendingToWaitList(QxEventList& list) override;
  void ProcessDonorPool(const QxEventEntry& entry) override;
  void ProcessEstablishedPool(const QxEventEntry& entry) override;
  void RemoveExpired() override;
  void ComputeIdleTimeout(base::QxTimeout& timeout) override;
  bool WaitInSteps() override { return true; }
  // Only a connection to an address still in the list.
  bool Poolable(const std::shared_ptr<QxIPC>& connection) override;
  // Makes `count` connections (a negative count is 0).
  virtual bool _CreateDonorPool(int count, bool bAtLeastOne,
                                bool bOkIfNoConnections);

 private:
  // Closes the ready connections whose idle expiry has passed and lowers the
  // timeout (when given) to the nearest remaining expiry. Ready pool locked.
  void ExpireIdle(base::QxTimeout* timeout);
  // Ready pool locked.
  void RemoveByTimeout(std::shared_ptr<QxIPC>& connection);
  // Whether a connection taken from the ready pool may carry a request:
  // nothing arrived on it since its last reply and its peer is still there.
  // Otherwise logs why (the lines of a broken idle connection).
  bool UsableForRequest(const std::shared_ptr<QxIPC>& connection);
  // A maintain pass could not make a connection that was wanted: counted,
  // and a waiting borrower is told (code 263), who tells the next.
  void ReportFailedConnect();
  // Whether the last connect failed less than kRetryFailedAfter ago, with
  // none made since; the ready pool locked.
  bool RecentlyFailedLocked() const;
  // A borrower found no ready connection: one more is wanted when every
  // wanted one exists and the maximum allows. True when it asked. Ready pool
  // locked.
  bool RequestOneMoreLocked();

  boost::mutex m_totalLock;
  int m_total;
  boost::mutex m_wantedLock;
  int m_wanted;
  // Failed maintain-pass connects so far, and when the last one failed
  // (the epoch once a connect has succeeded since); written under the ready
  // pool's lock.
  std::atomic<uint64_t> m_failedConnects{0};
  std::chrono::steady_clock::time_point m_lastFailedConnect;
  // The current maintain pass left the wanted connects for later, being
  // within kRetryFailedAfter of a failed one (maintain thread only).
  bool m_connectsHeldBack = false;
  // Whether every borrower ends its wait at a failed connect
  // (SetFailedConnectEndsWaits); read without a lock.
  std::atomic<bool> m_failedConnectEndsWaits{false};

  boost::mutex m_clientStatLock;
  uint32_t m_createdOnRequest;
  uint32_t m_totalCreated;
  uint32_t m_maxCreated;
  uint64_t m_sumCreated;
  uint32_t m_closedByTimeout;
  uint32_t m_maxEstablished;
  uint32_t m_maxDonor;
  uint32_t m_maxActive;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_QX_POOL_PERSISTENT_CLIENT_H_
