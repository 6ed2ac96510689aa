// The base of every pool manager: addresses, settings, the suspend gate, the
// creation of client and server connections, closing and statistics.
#include "ipc/sessions/session_pool_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <boost/thread/locks.hpp>

#include "base/qx_exception.h"
#include "base/qx_stat_file.h"
#include "base/qx_stat_header.h"
#include "ipc/sessions/ipc_log.h"
#include "ipc/sessions/pool_events.h"
#include "ipc/transport/qx_ipc.h"
#include "ipc/transport/qx_ipc_factory.h"

namespace quvex {
namespace ipc {

namespace {
// Used by ConnectTimeoutFromEnvironment when QX_CONNECT_TIMEOUT is unset.
constexpr int kDefaultConnectTimeoutSeconds = 10;
}  // namespace

// Clamps the parsed value to [-1, 14400]: "20000" gives 14400, "-5" gives -1, "abc" gives 0. An
// out-of-range number, which strtol saturates to LONG_MAX or LONG_MIN, lands on the same bounds,
// so the cast to int never overflows.
base::QxTimeout ConnectTimeoutFromEnvironment() {
  long seconds = kDefaultConnectTimeoutSeconds;
  const char* text = std::getenv("QX_CONNECT_TIMEOUT");
  if (text != nullptr) {
    // The leading decimal number counts ("12s" is 12); no number gives 0.
    seconds = std::strtol(text, nullptr, 10);
  }
  if (seconds > 14400) seconds = 14400;  // the timeout's own maximum
  if (seconds < -1) seconds = -1;        // any negative value is "no limit"
  return base::QxTimeout(static_cast<int>(seconds), base::QxTimeout::Seconds);
}

// The connect timeout is read once, here, so a later change of the environment affects only pools
// constructed afterwards. With m_connectAttempts at 1, CreateClientConnection tries each address
// exactly once.
QxSessionPoolManager::QxSessionPoolManager(QxIpcFactory* factory)
    : m_factory(factory),
      m_connectTimeout(ConnectTimeoutFromEnvironment()),
      m_connectAttempts(1),
      m_acceptBacklog(64),
      m_acceptTimeout(),
      m_event("PoolManager::GMultiEvent"),
      m_suspended(false),
      m_cancelled(false),
      m_settings(),
      m_statStart(0) {}

QxSessionPoolManager::~QxSessionPoolManager() = default;

void QxSessionPoolManager::RefuseIfInherited(const char* place) const {
  if (!m_claim.IsInherited()) return;
  throw base::QxException(std::string(place) +
                          " - the pool belongs to the process this one was "
                          "forked from");
}

void QxSessionPoolManager::SetSettings(const ConnSettings& settings) {
  boost::lock_guard<boost::mutex> lock(m_configLock);
  // A new statistics period starts only on the off-to-on change; settings that keep statistics on
  // keep the running period's start.
  if (!m_settings.stat && settings.stat) m_statStart = time(nullptr);
  m_settings = settings;
  m_idleTimeout.store(settings.timeout, std::memory_order_relaxed);
  m_statisticsOn.store(settings.stat, std::memory_order_relaxed);
}

// A compare-and-swap loop instead of a plain decrement, so two racing decrements at 1 end at 0,
// not -1. On failure compare_exchange_weak reloads `count`, and the loop stops as soon as it reads
// 0.
QxSessionPoolManager::LentCount& QxSessionPoolManager::LentCount::operator--() {
  int count = m_count.load();
  while (count > 0 && !m_count.compare_exchange_weak(count, count - 1)) {
  }
  return *this;
}

ConnSettings QxSessionPoolManager::GetSettings() {
  boost::lock_guard<boost::mutex> lock(m_configLock);
  return m_settings;
}

std::list<std::string> QxSessionPoolManager::Addresses() {
  boost::lock_guard<boost::mutex> lock(m_configLock);
  return m_addresses;
}

bool QxSessionPoolManager::IsListedAddress(const std::string& spec) {
  boost::lock_guard<boost::mutex> lock(m_configLock);
  return std::find(m_addresses.begin(), m_addresses.end(), spec) !=
         m_addresses.end();
}

bool QxSessionPoolManager::Init(const std::list<std::string>& addresses,
                                const ConnSettings& settings,
                                bool bAtLeastOne) {
  // Refused before Claim, so a child that inherited an open pool never takes it over. Claim then
  // makes this process the owner until Close drops the claim.
  RefuseIfInherited("PoolManager::Init");
  m_claim.Claim();
  SetSettings(settings);
  {
    boost::lock_guard<boost::mutex> lock(m_configLock);
    m_addresses = addresses;
    // std::list::unique drops only adjacent duplicates: ["a","a","b"] becomes ["a","b"], but
    // ["a","b","a"] stays as it is.
    m_addresses.unique();
  }
  {
    // A pool opened again starts with an open gate: the stop of its previous
    // maintain thread cancelled it.
    boost::lock_guard<boost::mutex> lock(m_pauseLock);
    m_suspended = false;
    m_cancelled = false;
  }
  // Wakes creators held in Pause so they see the open gate; notified after the lock is released.
  m_pauseCond.notify_all();
  return CreatePool(bAtLeastOne, true);
}

bool QxSessionPoolManager::ReInit(const std::list<std::string>& addresses,
                                  const ConnSettings& settings,
                                  bool /*bAtLeastOne*/) {
  RefuseIfInherited("PoolManager::ReInit");
  // Example: listed [a,b,c], new [b,d]. The loop below leaves m_addresses [b], removed [a,c] and
  // added [d].
  std::list<std::string> added = addresses;
  added.unique();
  std::list<std::string> removed;
  bool same;
  {
    boost::lock_guard<boost::mutex> lock(m_configLock);
    // Compared after unique on the new list, so a new list that differs from the current one only
    // in adjacent repeats counts as unchanged. The settings are applied either way.
    same = (added == m_addresses);
    if (!same) {
      // Addresses still listed keep their place; the others move to
      // `removed`; what is left of the new list is what was added.
      for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        auto found = std::find(added.begin(), added.end(), *it);
        if (found != added.end()) {
          added.erase(found);
          ++it;
        } else {
          removed.splice(removed.end(), m_addresses, it++);
        }
      }
    }
  }
  SetSettings(settings);
  if (same) return true;

  // Runs without m_configLock, which is a leaf lock while the derived pools take their own locks
  // here.
  CloseRemovedAddresses(removed);
  {
    // Each added address goes before the first remaining address that
    // compares greater, scanning on from the previous insertion; the rest go
    // to the end (the order std::list::merge gives for sorted lists, written
    // out because the list is not sorted).
    boost::lock_guard<boost::mutex> lock(m_configLock);
    auto position = m_addresses.begin();
    for (const std::string& address : added) {
      // Continuing the example: d is not less than b, so position moves past b to the end, and the
      // list becomes [b,d].
      while (position != m_addresses.end() && !(address < *position)) {
        ++position;
      }
      m_addresses.insert(position, address);
    }
  }
  OnAddressesChanged(added);
  return true;
}

bool QxSessionPoolManager::Close() {
  RefuseIfInherited("PoolManager::Close");
  {
    // Emptied before the pools are: a connection given back from now on
    // serves no listed address and is closed (Poolable), where one given
    // back after the pools were cleared would stay open in a closed pool.
    boost::lock_guard<boost::mutex> lock(m_configLock);
    m_addresses.clear();
  }
  ClearPools();
  SetSettings(ConnSettings());
  // Dropping the claim last lets a process forked after this point open the pool as its own.
  m_claim.Drop();
  return true;
}

bool QxSessionPoolManager::Suspend() {
  {
    boost::lock_guard<boost::mutex> lock(m_pauseLock);
    m_suspended = true;
  }
  m_pauseCond.notify_all();
  return true;
}

bool QxSessionPoolManager::Resume() {
  {
    boost::lock_guard<boost::mutex> lock(m_pauseLock);
    m_suspended = false;
  }
  m_pauseCond.notify_all();
  return true;
}

void QxSessionPoolManager::Cancel() {
  {
    boost::lock_guard<boost::mutex> lock(m_pauseLock);
    m_cancelled = true;
  }
  m_pauseCond.notify_all();
}

void QxSessionPoolManager::Pause() {
  boost::unique_lock<boost::mutex> lock(m_pauseLock);
  // A pool that is not suspended lets every creator through, even when cancelled; the cancel flag
  // is only seen by threads that meet a closed gate.
  while (m_suspended) {
    if (m_cancelled) {
      throw base::QxThreadCanceled("QxSessionPoolManager::Pause");
    }
    // Held decrements m_heldAtGate on every way out of this iteration, whether the wait returns or
    // an exception is thrown, so HeldAtGate never counts a thread that has left.
    struct Held {
      int& count;
      ~Held() { --count; }
    } held{++m_heldAtGate};
    m_pauseCond.wait(lock);
    // A creator that was held when the pool was cancelled leaves, even when
    // a resume came in the same moment: the pool is being stopped.
    if (m_cancelled) {
      throw base::QxThreadCanceled("QxSessionPoolManager::Pause");
    }
  }
}

int QxSessionPoolManager::HeldAtGate() {
  boost::lock_guard<boost::mutex> lock(m_pauseLock);
  return m_heldAtGate;
}

void QxSessionPoolManager::Wakeup() {
  QX_IPC_LOG(base::kLogDebug, "Pool::Wakeup()");
  m_event.Broadcast(EventStateChanged);
}

std::string QxSessionPoolManager::AddressesToString() {
  boost::lock_guard<boost::mutex> lock(m_configLock);
  std::string text;
  for (const std::string& address : m_addresses) {
    if (!text.empty()) text += ", ";
    text += address;
  }
  return text;
}

void QxSessionPoolManager::ICloseConnection(
    std::shared_ptr<QxIPC>& connection, bool inUse) {
  if (!connection) return;
  QX_IPC_LOG(base::kLogInfo,
             "Pool::ICloseConnection - " + connection->ToString());
  // The session manager is told before the transport is closed, while the connection still
  // describes its peer.
  if (m_sessionManager != nullptr) {
    m_sessionManager->OnConnectionClosing(connection);
  }
  connection->Close();
  connection.reset();
  // Only a lent connection lowers the lent count and sets EventConnectionClosed, which wakes
  // borrowers waiting on m_event. Closing a pooled idle connection changes neither.
  if (inUse) {
    --m_inUse;
    m_event.Set(EventConnectionClosed);
  }
}

void QxSessionPoolManager::CloseConnection(
    const std::shared_ptr<QxIPC>& connection) {
  // The copy lets ICloseConnection reset its own pointer while the caller's shared_ptr stays
  // intact. Close errors are logged and swallowed, so the caller goes on.
  std::shared_ptr<QxIPC> copy = connection;
  try {
    ICloseConnection(copy, true);
  } catch (const std::exception& e) {
    QX_IPC_LOG(base::kLogWarn,
               std::string("Pool::CloseConnection - error ") + e.what());
  }
}

void QxSessionPoolManager::CloseByAddresses(
    QxConnectionList& list, const std::list<std::string>& addresses,
    bool local) {
  for (std::shared_ptr<QxIPC>& entry : list) {
    if (!entry) continue;
    const std::string& spec =
        local ? entry->GetLocalSpec() : entry->GetRemoteSpec();
    for (const std::string& address : addresses) {
      if (spec == address) {
        std::shared_ptr<QxIPC> copy = entry;
        ICloseConnection(copy, false);
        // Entries are emptied in place and erased only after the loop, so the range-for never runs
        // over an erased node. Entries that were already empty go too.
        entry.reset();
        break;
      }
    }
  }
  list.remove(std::shared_ptr<QxIPC>());
}

void QxSessionPoolManager::CloseFirst(QxConnectionList& list,
                                      unsigned count) {
  unsigned visited = 0;
  // Empty entries count toward `count`: for [empty, c1, c2] and count 2, only c1 is closed, then
  // the empty entries are dropped, leaving [c2].
  for (auto it = list.begin(); it != list.end() && visited < count;
       ++it, ++visited) {
    if (!*it) continue;
    std::shared_ptr<QxIPC> copy = *it;
    ICloseConnection(copy, false);
    it->reset();
  }
  list.remove(std::shared_ptr<QxIPC>());
}

void QxSessionPoolManager::AppendStatistics(const std::string& path) {
  // Held for the whole append, so two calls never interleave blocks in the file or both reset the
  // period.
  boost::lock_guard<boost::mutex> fileLock(m_statFileLock);
  time_t start;
  {
    boost::lock_guard<boost::mutex> lock(m_configLock);
    if (!m_settings.stat) return;
    start = m_statStart;
  }
  const std::string failure = base::AppendStatisticsBlock(path, [&](std::ostream& block) {
    const int seconds = base::PrintStatisticsHeader(block, start);
    // At least 1 second is passed, so a block written in the same second as the period's start
    // still gets a positive length.
    PrintStatistics(block, seconds > 0 ? seconds : 1);
  });
  // On failure the period is not restarted, so the next successful block covers the lost interval
  // as well.
  if (!failure.empty()) {
    QX_IPC_LOG(base::kLogError, failure);
    return;
  }
  QX_IPC_LOG(base::kLogInfo,
             "Success append ipc statistic to " + path + " file");
  boost::lock_guard<boost::mutex> lock(m_configLock);
  m_statStart = time(nullptr);
}

namespace Pool {

std::shared_ptr<QxIPC> CreateClientConnection(QxSessionPoolManager* manager) {
  if (manager == nullptr) {
    QX_IPC_LOG(base::kLogFatal,
               "Pool::CreateClientConnection - null reference to a manager");
    throw base::QxParameterError("CreateClientConnection", "PoolManager",
                                 "null");
  }
  // A copy, so a concurrent ReInit cannot change the list while addresses are tried in order.
  const std::list<std::string> addresses = manager->Addresses();
  for (auto it = addresses.begin(); it != addresses.end(); ++it) {
    const std::string& address = *it;
    const bool last = std::next(it) == addresses.end();
    try {
      std::shared_ptr<QxIPC> connection =
          manager->m_factory->CreateIpc("", address);
      // A missing connection object moves on to the next address, even at the last one, which then
      // ends with the empty result below.
      if (!connection) {
        QX_IPC_LOG(base::kLogDebug,
                   "Pool::CreateClientConnection - cannot create connection "
                   "to " + address);
        continue;
      }
      for (int attempt = 0;;) {
        try {
          // The suspend gate is passed again before every attempt, so a session suspended between
          // retries holds the creator there.
          manager->Pause();
          QX_IPC_LOG(base::kLogDebug,
                     "call connect to " + connection->ToString() + "...");
          if (!connection->Connect(manager->m_connectTimeout)) {
            throw base::QxException(
                "CreateClientConnection - cannot establish a " +
                connection->ToString());
          }
          if (manager->m_sessionManager != nullptr &&
              !manager->m_sessionManager->AcceptConnection(connection)) {
            connection->Close();
            throw base::QxException("CreateClientConnection - a new "
                                    "connection " + connection->ToString() +
                                    " was not accepted by session manager");
          }
          QX_IPC_LOG(base::kLogInfo,
                     "Pool::CreateClientConnection - an established " +
                         connection->ToString());
          return connection;
        } catch (const std::exception& e) {
          // When the attempts are used up, the failure is rethrown as std::logic_error and caught
          // by the outer handler. There it is logged at DEBUG, or rethrown when this was the last
          // address.
          if (++attempt >= manager->m_connectAttempts) {
            throw std::logic_error("attempt to create connection to " +
                                   address + " failed: " + e.what());
          }
        }
      }
    } catch (const std::exception& e) {
      if (last) throw;
      QX_IPC_LOG(base::kLogDebug,
                 "Pool::CreateClientConnection - cannot create connection "
                 "to " + address + " because " + e.what());
    }
  }
  return std::shared_ptr<QxIPC>();
}

std::shared_ptr<QxIPC> CreateServerConnection(
    QxSessionPoolManager* manager, const std::shared_ptr<QxIPC>& listening) {
  if (manager == nullptr) {
    QX_IPC_LOG(base::kLogFatal,
               "Pool::CreateServerConnection - null reference to a manager");
    throw base::QxParameterError("CreateServerConnection", "PoolManager",
                                 "null");
  }
  if (!listening) {
    QX_IPC_LOG(base::kLogDebug,
               "Pool::CreateServerConnection - null reference to a listening "
               "connection");
    throw base::QxParameterError("CreateServerConnection",
                                 "ListeningConnection", "null");
  }
  // The suspend gate is passed before the try block, so a cancellation thrown by Pause is not
  // logged here.
  manager->Pause();
  try {
    QX_IPC_LOG(base::kLogDebug,
               "Pool::CreateServerConnection - ready to accept connection "
               "at " + listening->ToString());
    std::shared_ptr<QxIPC> connection =
        listening->Accept(manager->m_acceptBacklog, manager->m_acceptTimeout);
    // An empty result from Accept passes through unchanged. Only a real connection is offered to
    // the session manager, and one it refuses is closed before the throw.
    if (connection && manager->m_sessionManager != nullptr &&
        !manager->m_sessionManager->AcceptConnection(connection)) {
      connection->Close();
      throw base::QxException(
          "new connection was not accepted by session manager");
    }
    if (connection) {
      QX_IPC_LOG(base::kLogDebug, "Pool::CreateServerConnection - an "
                                  "accepted " + connection->ToString());
    }
    return connection;
  } catch (const std::exception& e) {
    QX_IPC_LOG(base::kLogDebug,
               "Pool::CreateServerConnection - cannot accept a connection "
               "at " + listening->ToString() + " because " + e.what());
    throw;
  }
}

}  // namespace Pool

}  // namespace ipc
}  // namespace quvex
