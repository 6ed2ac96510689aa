// Balanced connections: weighted round-robin over quvexd servers, with backups.
//
// Init builds a complete new Snapshot (sessions, servers, index table) aside
// and publishes it in one step; Send works on the snapshot it took at its start.
// A reload therefore never changes or frees anything a running Send uses: the
// old sessions go when the last Send holding the old snapshot lets it go.
#include "ipc/protocols/balanced_connections.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <list>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "base/qx_log.h"
#include "ipc/sessions/pid_file.h"
#include "ipc/sessions/qx_pool_persistent_client.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"

namespace quvex {
namespace ipc {

namespace {

constexpr int kDefaultAcquireSeconds = 10;
constexpr uint32_t kMaxBalance = 100;
constexpr int kMaxFailedAttempts = 100;

bool DebugOn() { return base::Log.IsDebugEnabled(); }
void Debug(const std::string& line) { base::Log.Write(base::kLogDebug, line.c_str()); }

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

BalancedConnections::BalancedConnections(const std::string& name)
    : m_snapshot(std::make_shared<Snapshot>()), m_name(name) {}

BalancedConnections::~BalancedConnections() = default;

std::shared_ptr<const BalancedConnections::Snapshot> BalancedConnections::CurrentSnapshot() const {
  std::lock_guard<std::mutex> lock(m_snapshotMutex);
  return m_snapshot;
}

void BalancedConnections::Publish(std::shared_ptr<const Snapshot> snapshot) {
  {
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    m_snapshot.swap(snapshot);
  }
  // `snapshot` now holds the previous state; when no Send holds it any more
  // its sessions close here, outside the lock (closing may wait for a
  // session's running calls).
}

BalancedConnections::ParsedServers BalancedConnections::ParseServers(
    const std::vector<std::string>& specs) {
  ParsedServers parsed;
  for (const std::string& spec : specs) {
    std::istringstream stream(spec);
    std::string address;
    unsigned long balance = 1;
    stream >> address >> balance;
    // A balance word that is not a number leaves balance at 1 and fails the
    // stream: the syntax check below catches it.
    if (balance > kMaxBalance) {
      throw std::invalid_argument("invalid balanced value in " + spec + " must be in [0..100] range");
    }
    if (address.empty()) continue;
    if (!stream.eof()) throw std::invalid_argument("invalid syntax in address '" + spec + "'");
    if (balance == 0) {
      parsed.backups.push_back(address);
    } else {
      parsed.servers.push_back(Server{address, static_cast<uint32_t>(balance)});
      parsed.balanceSum += static_cast<uint32_t>(balance);
    }
  }
  return parsed;
}

uint32_t BalancedConnections::NormalizeBalances(std::vector<Server>& servers, uint32_t length) {
  if (servers.empty()) return length;
  if (servers.size() == 1) return 1;
  uint32_t divisor = 0;
  for (const Server& server : servers) divisor = std::gcd(divisor, server.balance);
  if (divisor >= 2) {
    length /= divisor;
    for (Server& server : servers) server.balance /= divisor;
  }
  return length;
}

std::vector<uint32_t> BalancedConnections::BuildIndexTable(const std::vector<Server>& servers,
                                                           uint32_t length) {
  std::vector<uint32_t> table;
  if (servers.empty()) return table;
  std::vector<double> stride(servers.size());
  std::vector<double> position(servers.size(), 0.0);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    stride[i] = static_cast<double>(length) / static_cast<double>(servers[i].balance);
  }
  table.reserve(length);
  for (uint32_t slot = 0; slot < length; ++slot) {
    // The lowest index among the smallest positions.
    const std::size_t pick =
        static_cast<std::size_t>(std::min_element(position.begin(), position.end()) - position.begin());
    table.push_back(static_cast<uint32_t>(pick));
    position[pick] += stride[pick];
  }
  return table;
}

base::QxTimeout BalancedConnections::AcquireTimeout() {
  const char* text = std::getenv("QX_CONNECT_TIMEOUT");
  if (text == nullptr) return base::QxTimeout(kDefaultAcquireSeconds, base::QxTimeout::Seconds);
  long seconds = std::strtol(text, nullptr, 10);
  seconds = std::max<long>(INT_MIN, std::min<long>(INT_MAX, seconds));
  return base::QxTimeout(static_cast<int>(seconds), base::QxTimeout::Seconds);
}

BalancedConnections::SessionPtr BalancedConnections::CreateSession(const std::string& address,
                                                                  const ConnSettings& settings) const {
  QxIpcFactory* factory = patterns::QxSingleton<QxIpcFactory>::Instance();
  SessionPtr session = std::make_shared<QxClientSession>(
      std::make_shared<QxPersistentClientPoolManager>(factory));
  session->SetAcquireTimeout(AcquireTimeout());
  if (!session->Open(address, settings)) {
    throw std::domain_error("error in open connection with " + address);
  }
  return session;
}

void BalancedConnections::OpenBackups(const ParsedServers& parsed, const ConnSettings& settings,
                                      Snapshot& next) const {
  next.backupAddresses = parsed.backups;
  for (const std::string& address : parsed.backups) {
    try {
      next.backupSessions.push_back(CreateSession(address, settings));
    } catch (const std::exception& error) {
      if (base::Log.IsErrorEnabled()) {
        const std::string line =
            "Can`t open backup connection with " + address + ": " + error.what();
        base::Log.Write(base::kLogError, line.c_str());
      }
    }
  }
}

void BalancedConnections::OpenServers(const ConnSettings& settings, Snapshot& next) const {
  std::vector<Server> opened;
  for (const Server& server : next.servers) {
    try {
      next.serverSessions.push_back(CreateSession(server.address, settings));
      opened.push_back(server);
    } catch (const std::exception& error) {
      if (base::Log.IsErrorEnabled()) {
        const std::string line = "Can`t open connection with " + server.address + ": " + error.what();
        base::Log.Write(base::kLogError, line.c_str());
      }
    }
  }
  next.servers.swap(opened);
}

void BalancedConnections::ReopenServers(const ConnSettings& settings, const Snapshot& next) const {
  for (std::size_t i = 0; i < next.serverSessions.size(); ++i) {
    const std::string& address = next.servers[i].address;
    // A pid file that lists nothing now (its scanner restarting, say) leaves
    // the session the addresses it had rather than none.
    std::list<std::string> listed;
    if (ParsePidFile(listed, address) && listed.empty()) continue;
    try {
      next.serverSessions[i]->Open(address, settings);
    } catch (const std::exception& error) {
      // The session keeps the addresses it had.
      if (base::Log.IsErrorEnabled()) {
        const std::string line = "Can`t open connection with " + address + ": " + error.what();
        base::Log.Write(base::kLogError, line.c_str());
      }
    }
  }
}

void BalancedConnections::LogServers(const Snapshot& snapshot) const {
  if (!DebugOn()) return;
  std::string line = "Balanced servers: ";
  for (const Server& server : snapshot.servers) {
    line += server.address + " " + std::to_string(server.balance) + "; ";
  }
  line += " backup: " + Join(snapshot.backupAddresses, ", ") + " indexes: ";
  for (const uint32_t index : snapshot.indexTable) line += std::to_string(index) + " ";
  Debug(line);
}

void BalancedConnections::Init(const std::vector<std::string>& specs, const ConnSettings& settings) {
  std::lock_guard<std::mutex> init_lock(m_initMutex);
  ParsedServers parsed = ParseServers(specs);
  const std::shared_ptr<const Snapshot> current = CurrentSnapshot();
  auto next = std::make_shared<Snapshot>();
  OpenBackups(parsed, settings, *next);
  const bool changed = parsed.servers != current->servers;
  if (!changed) {
    if (DebugOn()) Debug("Servers info not changed");
    next->serverSessions = current->serverSessions;
    next->servers = current->servers;
    next->indexTable = current->indexTable;
    ReopenServers(settings, *next);
  } else {
    if (DebugOn()) Debug("New servers info: " + Join(specs, ", ") + "; make reinit");
    next->servers = parsed.servers;
    OpenServers(settings, *next);
    const uint32_t length = NormalizeBalances(next->servers, parsed.balanceSum);
    next->indexTable = BuildIndexTable(next->servers, length);
  }
  LogServers(*next);
  const bool empty = next->serverSessions.empty() && next->backupSessions.empty();
  if (changed) m_counter.store(0);
  Publish(std::move(next));
  if (empty) throw std::domain_error("can`t open any address for " + m_name);
}

bool BalancedConnections::TryExecute(QxClientSession& session, QxClientProtocol& proto,
                                     const base::QxDeadline& deadline, bool othersLeft) const {
  try {
    // With another server still to try, a server whose connect fails is not
    // waited for: its session gives up at once and the request moves on
    // while the deadline still has time. The last one is waited for, so
    // that a server coming back within the time still gets the request.
    std::optional<FailedConnectEndsWait> endWaits;
    if (othersLeft) endWaits.emplace();
    if (session.Execute(&proto, deadline)) return !proto.NeedsRetry();
    throw std::domain_error("Execute error");
  } catch (const std::exception&) {
    // The reason was logged by the session; what matters here is whether
    // another server may still be tried within the caller's time.
    if (!deadline.IsUndefined() && deadline < base::QxTime()) {
      throw std::domain_error("can`t try to send request to next server: timeout at " +
                              deadline.ToString());
    }
    return false;
  }
}

void BalancedConnections::Send(QxClientProtocol& proto, const base::QxTimeout& timeout) {
  const base::QxDeadline deadline(timeout);
  if (DebugOn()) Debug("BalancedConnections::Send: deadline: " + deadline.ToString());
  // Held for the whole call: the sessions used below stay alive even when a
  // reload publishes another set meanwhile.
  const std::shared_ptr<const Snapshot> snapshot = CurrentSnapshot();
  const std::vector<SessionPtr>& sessions = snapshot->serverSessions;
  const std::vector<uint32_t>& table = snapshot->indexTable;

  // Made at the first failure: most requests succeed on the first server.
  std::vector<bool> tried;
  std::size_t tried_count = 0;
  int failures = 0;
  std::size_t picks_without_news = 0;
  while (tried_count < sessions.size()) {
    const uint32_t slot = m_counter.fetch_add(1);
    uint32_t k = table[slot % table.size()];
    if (!tried.empty() && tried[k]) {
      // Other threads advance the counter too; should they keep landing on
      // tried servers, take the first untried one in table order.
      if (++picks_without_news <= table.size()) continue;
      k = *std::find_if(table.begin(), table.end(), [&](uint32_t index) { return !tried[index]; });
    }
    picks_without_news = 0;
    const std::string& address = snapshot->servers[k].address;
    if (DebugOn()) Debug("try to send request throw server: " + address + " ...");
    const bool othersLeft = tried_count + 1 < sessions.size() || !snapshot->backupSessions.empty();
    if (TryExecute(*sessions[k], proto, deadline, othersLeft)) {
      if (DebugOn()) Debug("Success send request to " + address + " server");
      return;
    }
    if (tried.empty()) tried.assign(sessions.size(), false);
    tried[k] = true;
    ++tried_count;
    if (base::Log.IsWarnEnabled()) {
      const std::string line = "Failed to send request to " + address + " server";
      base::Log.Write(base::kLogWarn, line.c_str());
    }
    if (++failures > kMaxFailedAttempts) {
      throw std::domain_error("BalancedConnections::Send: too many attempts to send request");
    }
  }
  const std::vector<SessionPtr>& backups = snapshot->backupSessions;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    if (TryExecute(*backups[i], proto, deadline, i + 1 < backups.size())) {
      if (DebugOn()) Debug("Success send request to backup server");
      return;
    }
  }
  throw std::domain_error("Can`t transfer request to any " + m_name + " server");
}

void BalancedConnections::AppendStatistics(const std::string& dir) const {
  const std::shared_ptr<const Snapshot> snapshot = CurrentSnapshot();
  for (std::size_t i = 0; i < snapshot->backupSessions.size(); ++i) {
    const std::string path = dir + "/" + m_name + "_client_backup_session" + std::to_string(i) + ".txt";
    snapshot->backupSessions[i]->AppendStatistics(path);
    if (DebugOn()) Debug("Success append backup session statistics to " + path);
  }
  for (std::size_t j = 0; j < snapshot->serverSessions.size(); ++j) {
    const std::string path = dir + "/" + m_name + "_client_server_session" + std::to_string(j) + ".txt";
    snapshot->serverSessions[j]->AppendStatistics(path);
    if (DebugOn()) {
      Debug("Success append session " + snapshot->servers[j].address + " statistics to " + path);
    }
  }
}

}  // namespace ipc
}  // namespace quvex
