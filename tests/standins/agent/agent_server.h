// AgentServer: accepts clients on UNIX-domain and TCP listeners and serves
// every exchange they send with the project's QxServerSession.
//
// Each listener has one accepting thread; each accepted connection gets a
// thread of its own that waits until the client sends the next protocol id
// and hands the connection to QxServerSession::Serve, so persistent clients
// can run any number of exchanges, in sequence, on one connection. A failed
// or refused exchange ends that connection (its stream position is unknown
// afterwards), as does a client that goes away.
//
// The protocols are registered before Start and are not owned; they must
// outlive the server. Stop (also run by the destructor) ends the accepting
// threads, shuts every live connection down so that a thread blocked in a
// read wakes at once, and joins every thread.
//
// Shared by the stand-in agent and the protocol tests, so both serve through
// one piece of code.
//
// Thread-safety: Register, Listen, Start and Stop are called by one owning
// thread. ConnectionsAccepted and ExchangesServed may be read from any thread.
// m_mutex guards m_connections and m_finished.
#ifndef QUVEX_TESTS_STANDINS_AGENT_AGENT_SERVER_H_
#define QUVEX_TESTS_STANDINS_AGENT_AGENT_SERVER_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/qx_timeout.h"
#include "ipc/sessions/qx_server_session.h"
#include "ipc/transport/qx_ipc.h"

namespace quvex {
namespace agent {

class AgentServer {
 public:
  // Every exchange must end within exchange_timeout once its protocol id has
  // arrived.
  explicit AgentServer(const base::QxTimeout& exchange_timeout);
  ~AgentServer();

  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Files a protocol under its id; false when the id is taken.
  bool Register(ipc::QxServerProtocol* protocol);

  // Binds and listens on an address spec ("local:/path" or "inet:port@host";
  // port 0 picks a free port). Returns the bound TCP port, 0 for a UNIX
  // socket. Throws the transport's exception when the address cannot be used.
  int Listen(const std::string& spec);

  // Starts accepting on every listener.
  void Start();
  // Idempotent; see the class comment.
  void Stop();

  uint64_t ConnectionsAccepted() const { return m_accepted.load(); }
  uint64_t ExchangesServed() const { return m_served.load(); }

 private:
  struct Live {
    ipc::QxIPCPtr connection;
    int handle;
  };

  void AcceptLoop(ipc::QxIPCPtr listener);
  void ServeLoop(uint64_t id, ipc::QxIPCPtr connection);
  void JoinFinished();

  const base::QxTimeout m_exchangeTimeout;
  ipc::QxServerSession m_session;
  std::vector<ipc::QxIPCPtr> m_listeners;
  std::vector<std::thread> m_acceptors;
  std::atomic<bool> m_stopping;
  std::atomic<uint64_t> m_accepted;
  std::atomic<uint64_t> m_served;

  std::mutex m_mutex;
  uint64_t m_nextId;
  std::map<uint64_t, Live> m_connections;
  std::map<uint64_t, std::thread> m_threads;
  std::list<uint64_t> m_finished;
};

}  // namespace agent
}  // namespace quvex

#endif  // QUVEX_TESTS_STANDINS_AGENT_AGENT_SERVER_H_
