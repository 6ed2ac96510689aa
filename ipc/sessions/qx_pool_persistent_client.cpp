// The persistent client pool: growth on request, idle expiry, replacement of
// broken connections, and the connects of the maintain loop.
#include "ipc/sessions/qx_pool_persistent_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include <boost/thread/locks.hpp>

#include "base/qx_exception.h"
#include "ipc/sessions/ipc_log.h"
#include "ipc/sessions/pool_events.h"
#include "ipc/transport/qx_ipc.h"

namespace quvex {
namespace ipc {

namespace {

std::string Hex(unsigned value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// A negative minimum counts as 0.
int MinimumOf(const ConnSettings& settings) {
  return settings.min < 0 ? 0 : settings.min;
}

constexpr useconds_t kBrokenPause = 500000;  // after closing a broken one

}  // namespace

constexpr std::chrono::milliseconds
    QxPersistentClientPoolManager::kRetryFailedAfter;

QxPersistentClientPoolManager::QxPersistentClientPoolManager(
    QxIpcFactory* factory)
    : QxPersistentPoolManager(factory),
      m_total(0),
      m_wanted(0),
      m_createdOnRequest(0),
      m_totalCreated(0),
      m_maxCreated(0),
      m_sumCreated(0),
      m_closedByTimeout(0),
      m_maxEstablished(0),
      m_maxDonor(0),
      m_maxActive(0) {
  m_name = "(Client)";
}

QxPersistentClientPoolManager::~QxPersistentClientPoolManager() {
  // The maintain loop calls into this class: stop it while it is whole.
  Shutdown();
}

bool QxPersistentClientPoolManager::Init(
    const std::list<std::string>& addresses, const ConnSettings& settings,
    bool bAtLeastOne) {
  if (settings.min != GetSettings().min) {
    boost::lock_guard<boost::mutex> lock(m_wantedLock);
    m_wanted = MinimumOf(settings);
  }
  return QxPersistentPoolManager::Init(addresses, settings, bAtLeastOne);
}

bool QxPersistentClientPoolManager::ReInit(
    const std::list<std::string>& addresses, const ConnSettings& settings,
    bool bAtLeastOne) {
  if (settings.min != GetSettings().min) {
    boost::lock_guard<boost::mutex> lock(m_wantedLock);
    m_wanted = MinimumOf(settings);
  }
  const bool result =
      QxPersistentPoolManager::ReInit(addresses, settings, bAtLeastOne);
  // New settings change what the maintain thread must do (the minimum, the
  // idle timeout of the connections it watches) even when the addresses
  // stay.
  Repoll();
  return result;
}

bool QxPersistentClientPoolManager::CancelThread(unsigned long threadId) {
  return RequestCancel(threadId);
}

bool QxPersistentClientPoolManager::WaitForChange(
    const base::QxDeadline& deadline) {
  boost::unique_lock<boost::mutex> lock(m_readyPool.lock);
  return Sleep(deadline, lock);
}

int QxPersistentClientPoolManager::TotalConnections() {
  boost::lock_guard<boost::mutex> lock(m_totalLock);
  return m_total;
}

int QxPersistentClientPoolManager::WantedConnections() {
  boost::lock_guard<boost::mutex> lock(m_wantedLock);
  return m_wanted;
}

void QxPersistentClientPoolManager::SetFailedConnectEndsWaits(bool on) {
  m_failedConnectEndsWaits.store(on);
}

std::shared_ptr<QxIPC> QxPersistentClientPoolManager::GetReady(
    const base::QxDeadline& deadline) {
  // Its connections are the parent's: their replies are the parent's too.
  RefuseIfInherited("PCP-Manager::GetReady");
  const bool moveOn = FailedConnectEndsWait::Active();
  const bool endOnFailedConnect =
      moveOn || (m_failedConnectEndsWaits.load() &&
                 !FailedConnectKeepsWait::Active());
  bool waited = false;
  uint64_t failuresSeen = 0;
  for (;;) {
    bool requested = false;
    bool failed = false;
    std::shared_ptr<QxIPC> lent;
    {
      boost::lock_guard<boost::mutex> lock(m_readyPool.lock);
      if (!m_readyPool.connections.empty()) {
        lent = std::move(m_readyPool.connections.front());
        m_readyPool.connections.pop_front();
        if (!lent) {
          throw base::QxException(
              "PCP-Manager::GetReady - cannot detaches a connection from "
              "r-pool");
        }
        Lend(lent);
      } else if (moveOn && RecentlyFailedLocked()) {
        // Nothing to wait for: the last connect failed a moment ago. The
        // first request after kRetryFailedAfter asks for a connect again.
        failed = true;
      } else {
        const uint64_t failures = m_failedConnects.load();
        if (waited && failures != failuresSeen) {
          // Every borrower that waited meanwhile hears of it: each one that
          // is told passes it on once.
          failuresSeen = failures;
          if (BorrowersWait()) m_event.Set(EventConnectFailed);
          failed = endOnFailedConnect;
        }
        if (!waited) failuresSeen = failures;
        if (!failed) {
          requested = RequestOneMoreLocked();
          AnnounceWait();
        }
      }
    }
    if (lent) {
      if (UsableForRequest(lent)) return lent;
      // The maintain thread makes its replacement.
      CloseConnection(lent);
      continue;
    }
    if (failed) {
      throw base::QxException(
          "PCP-Manager::GetReady - no connection: the connect has failed");
    }
    struct WaitEnd {
      QxPersistentClientPoolManager* pool;
      ~WaitEnd() { pool->EndWait(); }
    } waitEnd{this};
    if (requested && StatisticsOn()) {
      boost::lock_guard<boost::mutex> lock(m_clientStatLock);
      ++m_createdOnRequest;
    }
    // _WaitReady re-polls the maintain loop before it waits.
    _WaitReady(deadline);
    waited = true;
  }
}

void QxPersistentClientPoolManager::ReportFailedConnect() {
  // Counted under the ready pool's lock, so that a borrower that announces
  // its wait either counts this failure as seen or is told of it.
  boost::lock_guard<boost::mutex> lock(m_readyPool.lock);
  ++m_failedConnects;
  m_lastFailedConnect = std::chrono::steady_clock::now();
  if (BorrowersWait()) m_event.Set(EventConnectFailed);
}

bool QxPersistentClientPoolManager::RecentlyFailedLocked() const {
  return m_lastFailedConnect != std::chrono::steady_clock::time_point() &&
         std::chrono::steady_clock::now() - m_lastFailedConnect <
             kRetryFailedAfter;
}

namespace {
thread_local int t_failedConnectEndsWait = 0;
thread_local int t_failedConnectKeepsWait = 0;
}  // namespace

FailedConnectEndsWait::FailedConnectEndsWait() { ++t_failedConnectEndsWait; }
FailedConnectEndsWait::~FailedConnectEndsWait() { --t_failedConnectEndsWait; }
bool FailedConnectEndsWait::Active() { return t_failedConnectEndsWait > 0; }

FailedConnectKeepsWait::FailedConnectKeepsWait() {
  ++t_failedConnectKeepsWait;
}
FailedConnectKeepsWait::~FailedConnectKeepsWait() {
  --t_failedConnectKeepsWait;
}
bool FailedConnectKeepsWait::Active() { return t_failedConnectKeepsWait > 0; }

bool QxPersistentClientPoolManager::UsableForRequest(
    const std::shared_ptr<QxIPC>& connection) {
  // Whatever the peer has sent since the last reply, or its end of the
  // stream, would be taken for the reply to the request about to go out.
  // This is the reply's first read, taken before the request: what it finds
  // cannot be an answer to it.
  bool closedByPeer = false;
  if (!connection->InputPending(&closedByPeer)) return true;
  if (closedByPeer) {
    QX_IPC_LOG(base::kLogWarn,
               connection->ToString() +
                   " has been broken/closed on server side (poll revent=0x" +
                   Hex(POLLIN | POLLHUP) + ") make pause...");
  } else {
    WarnProbablyBroken(*connection, POLLIN);
  }
  return false;
}

bool QxPersistentClientPoolManager::RequestOneMoreLocked() {
  const int max = GetSettings().max;
  boost::lock_guard<boost::mutex> totalLock(m_totalLock);
  boost::lock_guard<boost::mutex> wantedLock(m_wantedLock);
  if ((max != 0 &&
       static_cast<uint32_t>(m_wanted) >= static_cast<uint32_t>(max)) ||
      m_wanted != m_total) {
    return false;
  }
  const int wanted = m_wanted;
  m_wanted = wanted + 1;
  QX_IPC_LOG(base::kLogInfo,
             "QxPersistentClientPoolManager: request for new connection (" +
                 std::to_string(wanted) + "/" + std::to_string(wanted) + "/" +
                 std::to_string(max) + ")");
  return true;
}

void QxPersistentClientPoolManager::CorrectConnectionsNum(int count) {
  {
    boost::lock_guard<boost::mutex> lock(m_wantedLock);
    if (count == m_wanted) return;
    QX_IPC_LOG(base::kLogInfo,
               "CorrectConnectionsNum - number of connection changed from " +
                   std::to_string(m_wanted) + " to " + std::to_string(count));
    m_wanted = count;
  }
  Repoll();
}

bool QxPersistentClientPoolManager::CreatePool(bool bAtLeastOne,
                                               bool bOkIfNoConnections) {
  return _CreateDonorPool(MinimumOf(GetSettings()), bAtLeastOne,
                          bOkIfNoConnections);
}

bool QxPersistentClientPoolManager::_CreateDonorPool(int count,
                                                     bool bAtLeastOne,
                                                     bool bOkIfNoConnections) {
  if (count <= 0) return true;
  QX_IPC_LOG(base::kLogInfo,
             "should creates " + std::to_string(count) +
                 " new connections (bAtLeastOne=" +
                 (bAtLeastOne ? "1" : "0") + " bOkIfNoConnections=" +
                 (bOkIfNoConnections ? "1" : "0") + ")");
  // Connections refused for serving a removed address are made again from
  // the list as it is now, a bounded number of times.
  int refused = 0;
  for (int made = 0; made < count; ++made) {
    std::shared_ptr<QxIPC> connection;
    try {
      connection = Pool::CreateClientConnection(this);
    } catch (const std::exception& e) {
      if (bOkIfNoConnections) {
        QX_IPC_LOG(base::kLogDebug, std::string("CreateDonorPool:") +
                                        e.what() + ": can stop on first error");
        return true;
      }
      if (bAtLeastOne && count != 1) {
        QX_IPC_LOG(base::kLogDebug,
                   std::string("QxPersistentClientPoolManager::"
                               "_CreateDonorPool: create connection error: ") +
                       e.what());
        return false;
      }
      QX_IPC_LOG(base::kLogWarn, std::string("CreateDonorPool:") + e.what());
      return false;
    }
    if (!connection) return false;
    Adopt(connection);

    const ConnSettings settings = GetSettings();
    {
      boost::lock_guard<boost::mutex> lock(m_totalLock);
      ++m_total;
      const bool permanent = static_cast<uint32_t>(m_total) <=
                             static_cast<uint32_t>(MinimumOf(settings));
      QX_IPC_LOG(base::kLogDebug,
                 "QxPersistentClientPoolManager: inc total connection = " +
                     std::to_string(m_total) + " (" +
                     (permanent ? "1" : "0") + ")");
      if (permanent) connection->SetPermanent();
      if (settings.stat) {
        boost::lock_guard<boost::mutex> statLock(m_clientStatLock);
        ++m_totalCreated;
        m_sumCreated += static_cast<uint32_t>(m_total);
        m_maxCreated =
            std::max(m_maxCreated, static_cast<uint32_t>(m_total));
      }
    }
    if (connection->IsOpened()) {
      bool pooled = false;
      {
        boost::lock_guard<boost::mutex> lock(m_readyPool.lock);
        // The address list was read before the connect, which may have
        // taken a while: a ReInit that removed the address meanwhile has
        // already closed the pooled connections to it, and would not see
        // this one.
        if (Poolable(connection)) {
          PutReady(connection);
          m_lastFailedConnect = std::chrono::steady_clock::time_point();
          m_event.Set(EventConnectionReady);
          pooled = true;
        }
      }
      if (!pooled) {
        QX_IPC_LOG(base::kLogInfo, "CreatePool: " + connection->ToString() +
                                       " serves an address no longer listed");
        ICloseConnection(connection, false);
        if (++refused <= count) --made;
        continue;
      }
      QX_IPC_LOG(base::kLogDebug, "CreatePool: " + connection->ToString() +
                                      " is placed into the r-pool");
    } else {
      {
        boost::lock_guard<boost::mutex> lock(m_pendingPool.lock);
        m_pendingPool.connections.push_back(connection);
      }
      QX_IPC_LOG(base::kLogDebug, "CreatePool: " + connection->ToString() +
                                      " is placed into the b-pool");
    }
  }
  return true;
}

void QxPersistentClientPoolManager::ICloseConnection(
    std::shared_ptr<QxIPC>& connection, bool inUse) {
  if (!connection) return;
  {
    boost::lock_guard<boost::mutex> lock(m_totalLock);
    --m_total;
    QX_IPC_LOG(base::kLogDebug,
               "QxPersistentClientPoolManager: dec total connection = " +
                   std::to_string(m_total));
  }
  QxPersistentPoolManager::ICloseConnection(connection, inUse);
}

bool QxPersistentClientPoolManager::Poolable(
    const std::shared_ptr<QxIPC>& connection) {
  return IsListedAddress(connection->GetRemoteSpec());
}

void QxPersistentClientPoolManager::CloseRemovedAddresses(
    const std::list<std::string>& removed) {
  {
    boost::lock_guard<boost::mutex> lock(m_pendingPool.lock);
    CloseByAddresses(m_pendingPool.connections, removed, false);
  }
  boost::lock_guard<boost::mutex> lock(m_readyPool.lock);
  CloseByAddresses(m_readyPool.connections, removed, false);
}

void QxPersistentClientPoolManager::BeginPass() {
  const bool debug = base::IpcLog().IsDebugEnabled();
  const bool stat = StatisticsOn();
  if (debug || stat) {
    std::size_t pending;
    std::size_t established;
    {
      boost::lock_guard<boost::mutex> readyLock(m_readyPool.lock);
      boost::lock_guard<boost::mutex> pendingLock(m_pendingPool.lock);
      pending = m_pendingPool.connections.size();
      established = m_readyPool.connections.size();
    }
    const int active = m_inUse.load();
    if (debug) {
      QX_IPC_LOG(base::kLogDebug,
                 "has started for (d=" + std::to_string(pending) + ", e=" +
                     std::to_string(established) + ", a=" +
                     std::to_string(active) + ", curr=" +
                     std::to_string(WantedConnections()) + ", total=" +
                     std::to_string(TotalConnections()) + ") connections ...");
    }
    if (stat) {
      boost::lock_guard<boost::mutex> lock(m_clientStatLock);
      m_maxEstablished =
          std::max(m_maxEstablished, static_cast<uint32_t>(established));
      m_maxDonor = std::max(m_maxDonor, static_cast<uint32_t>(pending));
      m_maxActive = std::max(m_maxActive, static_cast<uint32_t>(active));
    }
  }
  const int wanted = WantedConnections();
  const int total = TotalConnections();
  m_connectsHeldBack = false;
  if (wanted > total) {
    // A peer that has just refused a connect is not asked again before
    // kRetryFailedAfter, however often a pass is asked for: every borrower
    // that waits on is woken by the failure and asks for the next pass at
    // once, which would make the connects (and their WARN lines) follow one
    // another as fast as the peer refuses them. The pass's wait ends when
    // the time is up (ComputeIdleTimeout).
    {
      boost::lock_guard<boost::mutex> lock(m_readyPool.lock);
      m_connectsHeldBack = RecentlyFailedLocked();
    }
    if (!m_connectsHeldBack && !_CreateDonorPool(wanted - total, true, false)) {
      ReportFailedConnect();
    }
  } else if (wanted < total) {
    CloseSurplus(static_cast<unsigned>(total - wanted));
  }
}

bool QxPersistentClientPoolManager::AddPendingToWaitList(QxEventList& list) {
  boost::lock_guard<boost::mutex> lock(m_pendingPool.lock);
  for (const std::shared_ptr<QxIPC>& connection : m_pendingPool.connections) {
    list.push_back(QxEventEntry{connection->GetHandle(),
                                static_cast<short>(POLLOUT | POLLHUP), 0,
                                connection});
  }
  return !m_pendingPool.connections.empty();
}

void QxPersistentClientPoolManager::ProcessDonorPool(
    const QxEventEntry& entry) {
  const std::shared_ptr<QxIPC>& connection = entry.connection;
  if (!connection) return;
  if ((entry.revents & POLLOUT) != 0) {
    connection->SetOpened(true);
    {
      boost::lock_guard<boost::mutex> lock(m_pendingPool.lock);
      m_pendingPool.connections.remove(connection);
    }
    {
      boost::lock_guard<boost::mutex> lock(m_readyPool.lock);
      PutReady(connection);
    }
    m_event.Set(EventConnectionReady);
    QX_IPC_LOG(base::kLogDebug,
               connection->ToString() + " is placed into the r-pool");
  } else if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    QX_IPC_LOG(base::kLogWarn,
               connection->ToString() +
                   " has been broken/closed on server side befor connect "
                   "(poll revent=0x" +
                   Hex(static_cast<unsigned short>(entry.revents)) +
                   ") make pause...");
    ::usleep(kBrokenPause);
    {
      boost::lock_guard<boost::mutex> lock(m_pendingPool.lock);
      m_pendingPool.connections.remove(connection);
    }
    std::shared_ptr<QxIPC> copy = connection;
    ICloseConnection(copy, false);
  }
}

void QxPersistentClientPoolManager::ProcessEstablishedPool(
    const QxEventEntry& entry) {
  std::shared_ptr<QxIPC> connection;
  {
    boost::lock_guard<boost::mutex> lock(m_readyPool.lock);
    auto it = std::find(m_readyPool.connections.begin(),
                        m_readyPool.connections.end(), entry.connection);
    if (it == m_readyPool.connections.end() || !*it) return;
    const unsigned revents = static_cast<unsigned short>(entry.revents);
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      QX_IPC_LOG(base::kLogWarn,
                 (*it)->ToString() +
                     " has been broken/closed on server side (poll revent=0x" +
                     Hex(revents) + ") make pause...");
    } else if ((entry.revents & POLLIN) != 0) {
      bool closedByPeer = false;
      if (!(*it)->InputPending(&closedByPeer)) return;
      if (closedByPeer) {
        QX_IPC_LOG(base::kLogDebug,
                   "ProcessEstablishedPool: POLLIN and recv return <= 0");
      }
      WarnProbablyBroken(**it, revents);
    }
    connection = *it;
    m_readyPool.connections.erase(it);
  }
  ICloseConnection(connection, false);
  ::usleep(kBrokenPause);
}

void QxPersistentClientPoolManager::RemoveByTimeout(
    std::shared_ptr<QxIPC>& connection) {
  QX_IPC_LOG(base::kLogInfo, "Remove by timeout " + connection->ToString());
  // An idle connection is not lent out: closing it must not lower the count
  // of borrowed connections.
  std::shared_ptr<QxIPC> copy = connection;
  ICloseConnection(copy, false);
  CountClosed();
  connection.reset();
  const ConnSettings settings = GetSettings();
  if (settings.stat) {
    boost::lock_guard<boost::mutex> lock(m_clientStatLock);
    ++m_closedByTimeout;
  }
  boost::lock_guard<boost::mutex> lock(m_wantedLock);
  if (static_cast<uint32_t>(m_wanted) >
      static_cast<uint32_t>(MinimumOf(settings))) {
    --m_wanted;
  }
}

void QxPersistentClientPoolManager::ExpireIdle(base::QxTimeout* timeout) {
  QxConnectionList& pool = m_readyPool.connections;
  if (pool.empty()) return;
  const base::QxTime now;
  bool removed = false;
  for (std::shared_ptr<QxIPC>& connection : pool) {
    if (!connection || connection->IsPermanent()) continue;
    const base::QxTime& expiry = connection->GetExpiry();
    if (expiry <= now) {
      RemoveByTimeout(connection);
      removed = true;
    } else if (timeout != nullptr) {
      const base::QxTimeout left = expiry.TimeLeftFrom(now);
      if (left < *timeout) *timeout = left;
    }
  }
  if (removed) {
    pool.remove(std::shared_ptr<QxIPC>());
    // Poll without waiting, so that the next pass at once makes the
    // connections still wanted (an expired one may have taken the pool below
    // its minimum).
    if (timeout != nullptr) *timeout = base::kTimeoutNowait;
  }
  if (timeout != nullptr) {
    QX_IPC_LOG(base::kLogDebug,
               "QxPersistentClientPoolManager: set timeout to " +
                   timeout->ToString());
  }
}

void QxPersistentClientPoolManager::ComputeIdleTimeout(
    base::QxTimeout& timeout) {
  ExpireIdle(&timeout);
  // Connects held back after a failed one are made when the pause is over,
  // also when nobody asks for a pass again. (A failed connect that nobody
  // asks to repeat is not repeated: the pool waits to be asked.)
  if (!m_connectsHeldBack) return;
  const auto left = kRetryFailedAfter - (std::chrono::steady_clock::now() -
                                         m_lastFailedConnect);
  // Rounded up: a wait that ended a little early would find the pause not
  // quite over and go round again without waiting.
  const auto milliseconds = std::max<std::chrono::milliseconds::rep>(
      0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
  const base::QxTimeout pause(static_cast<int>(milliseconds),
                              base::QxTimeout::Milliseconds);
  if (pause < timeout) timeout = pause;
}

void QxPersistentClientPoolManager::RemoveExpired() {
  boost::lock_guard<boost::mutex> lock(m_readyPool.lock);
  ExpireIdle(nullptr);
}

void QxPersistentClientPoolManager::PrintStatistics(std::ostream& out,
                                                    int seconds) {
  QxPersistentPoolManager::PrintStatistics(out, seconds);
  {
    boost::lock_guard<boost::mutex> lock(m_clientStatLock);
    auto rate = [seconds](double count) { return count / seconds; };
    out << "total created = " << m_totalCreated << " ("
        << rate(m_totalCreated) << " num/sec)\n";
    out << "created on request = " << m_createdOnRequest << " ("
        << rate(m_createdOnRequest) << " num/sec)\n";
    out << "closed by timeout = " << m_closedByTimeout << " ("
        << rate(m_closedByTimeout) << " num/sec)\n";
    out << "avg number = "
        << (m_totalCreated == 0
                ? 0.0
                : static_cast<double>(m_sumCreated) / m_totalCreated)
        << "\n";
    out << "max cre = " << m_maxCreated << " est=" << m_maxEstablished
        << " don=" << m_maxDonor << " act=" << m_maxActive << "\n";
    m_createdOnRequest = m_totalCreated = m_maxCreated = 0;
    m_sumCreated = 0;
    m_closedByTimeout = m_maxEstablished = m_maxDonor = m_maxActive = 0;
  }
  out << "current = " << TotalConnections() << "\n";
}

}  // namespace ipc
}  // namespace quvex
