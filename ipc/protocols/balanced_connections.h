// A named set of client sessions to several servers of one kind, with weights
// and backups: spreads the scans over several quvexd instances.
//
// Each server has a balance from 1 to 100 that sets its share of the requests;
// servers with balance 0 are backups, tried in their configured order only after
// every balanced server has failed for a request. Server entries read
// "<address> [balance]"; the address is any session address ("local:", "unix:",
// "inet:" or "pid:"). Every server and every backup has its own persistent
// client session, so its own pooled connections and maintain thread.
//
// The request's server is picked by one atomic increment of a counter and one
// read of an index table in which each server appears as often as its balance
// (after division by the balances' greatest common divisor). A server whose
// connect is refused or fails gives up the request at once while another
// server or backup is left to try (its session does not wait out the acquire
// timeout); it stays in the table, and later requests try it again.
//
// Thread-safety: Send and AppendStatistics may run on any number of threads at
// once, also while Init runs. Init publishes each new set of sessions, servers
// and index table as one immutable snapshot (guarded by m_snapshotMutex, held
// only to copy or replace the pointer); Send holds the snapshot it started with,
// and with it every session it may use, for its whole run, so a reload never
// frees a session under a running request. Init calls are serialised by
// m_initMutex (taken before m_snapshotMutex). The counter is an atomic.
#ifndef QUVEX_IPC_PROTOCOLS_BALANCED_CONNECTIONS_H_
#define QUVEX_IPC_PROTOCOLS_BALANCED_CONNECTIONS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>


#include "base/qx_timeout.h"
#include "base/qx_time.h"
#include "ipc/sessions/conn_settings.h"
#include "ipc/sessions/qx_client_session.h"
#include "ipc/sessions/qx_protocol.h"

namespace quvex {
namespace ipc {

class BalancedConnections {
 public:
  struct Server {
    std::string address;
    uint32_t balance;
    bool operator==(const Server& other) const {
      return address == other.address && balance == other.balance;
    }
  };

  // The outcome of reading the server entries.
  struct ParsedServers {
    std::vector<Server> servers;       // balance 1..100, in order
    std::vector<std::string> backups;  // balance 0, in order
    uint32_t balanceSum = 0;
  };

  // An empty set: Send fails with "Can`t transfer request to any " + name +
  // " server" until Init has succeeded.
  explicit BalancedConnections(const std::string& name);
  ~BalancedConnections();

  BalancedConnections(const BalancedConnections&) = delete;
  BalancedConnections& operator=(const BalancedConnections&) = delete;

  // (Re)initialises from the server entries; the settings go to every session's
  // Open. Unchanged balanced servers keep their sessions, counter and table
  // (their sessions are opened again, which reads pid files anew); backups
  // are always recreated. Throws std::invalid_argument on a bad
  // entry (the set stays as it was) and std::domain_error
  // "can`t open any address for " + name when no session at all opened (the
  // set is then empty).
  void Init(const std::vector<std::string>& specs, const ConnSettings& settings);

  // Runs the protocol once on one server, or on a backup, within the timeout.
  // Returns after the first successful run; otherwise throws std::domain_error
  // ("BalancedConnections::Send: too many attempts to send request",
  // "can`t try to send request to next server: timeout at " + deadline, or
  // "Can`t transfer request to any " + name + " server"). Exceptions that are
  // not std::exception (a pool thread told to exit) pass through unchanged.
  void Send(QxClientProtocol& proto, const base::QxTimeout& timeout);

  // Appends every session's pool statistics to dir/<name>_client_backup_session<i>.txt
  // and dir/<name>_client_server_session<j>.txt.
  void AppendStatistics(const std::string& dir) const;

  const std::string& GetName() const { return m_name; }

  // The steps of Init, exposed for their own tests. ParseServers throws the
  // std::invalid_argument texts of Init.
  static ParsedServers ParseServers(const std::vector<std::string>& specs);
  // Divides the balances by their gcd (two or more servers) and returns the
  // table length; one server gives 1; none leaves the length as it is.
  static uint32_t NormalizeBalances(std::vector<Server>& servers, uint32_t length);
  static std::vector<uint32_t> BuildIndexTable(const std::vector<Server>& servers,
                                               uint32_t length);
  // The acquire timeout of a new session: QX_CONNECT_TIMEOUT seconds, read now
  // (leading blanks and a sign allowed, text after the digits ignored, no
  // digits giving 0); 10 seconds when the variable is not set.
  static base::QxTimeout AcquireTimeout();

 private:
  using SessionPtr = std::shared_ptr<QxClientSession>;

  // One published state of the set; never changed after publication.
  struct Snapshot {
    std::vector<SessionPtr> serverSessions;
    std::vector<Server> servers;
    std::vector<SessionPtr> backupSessions;
    std::vector<std::string> backupAddresses;
    std::vector<uint32_t> indexTable;
  };

  std::shared_ptr<const Snapshot> CurrentSnapshot() const;
  void Publish(std::shared_ptr<const Snapshot> snapshot);

  SessionPtr CreateSession(const std::string& address, const ConnSettings& settings) const;
  void OpenBackups(const ParsedServers& parsed, const ConnSettings& settings,
                   Snapshot& next) const;
  void OpenServers(const ConnSettings& settings, Snapshot& next) const;
  // Opens the kept sessions of unchanged servers again: a "pid:" server's
  // addresses are read from its file anew (a session changes only what
  // differs), and the new settings apply.
  void ReopenServers(const ConnSettings& settings, const Snapshot& next) const;
  void LogServers(const Snapshot& snapshot) const;
  // True when the attempt succeeded; throws only to end Send. `othersLeft`:
  // another server or backup remains for this request, so a failed connect
  // ends the attempt at once rather than the wait for a connection.
  bool TryExecute(QxClientSession& session, QxClientProtocol& proto,
                  const base::QxDeadline& deadline, bool othersLeft) const;

  mutable std::mutex m_snapshotMutex;      // guards m_snapshot (the pointer only)
  std::shared_ptr<const Snapshot> m_snapshot;
  std::mutex m_initMutex;                  // serialises Init
  std::atomic<uint32_t> m_counter{0};
  const std::string m_name;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_BALANCED_CONNECTIONS_H_
