// AgentLoopback: a control agent inside the test process, for loopback tests
// of the agent's protocols.
//
// It serves the registered server protocols through the stand-in agent's
// AgentServer (and so through QxServerSession) on a UNIX socket in a scratch
// directory, and puts a ByteRelay in front of it, so that a test sees the
// exact bytes of every request and reply. Clients reach the agent through
// OpenSession, a client session on a persistent pool of one connection, as
// the configuration loader opens its agent session.
//
// Thread-safety: used by the test's thread; the server and the relay run
// threads of their own.
#ifndef QUVEX_TESTS_PROTOCOLS_SUPPORT_AGENT_LOOPBACK_H_
#define QUVEX_TESTS_PROTOCOLS_SUPPORT_AGENT_LOOPBACK_H_

#include <memory>
#include <string>

#include "base/support/log_capture.h"
#include "ipc/sessions/qx_client_session.h"
#include "ipc/sessions/qx_protocol.h"
#include "protocols/support/agent_wire_peers.h"
#include "standins/agent/agent_server.h"

namespace quvex {
namespace test_support {

// A client session to "local:" + path with the pool settings {1, 1, 0, off}.
std::unique_ptr<ipc::QxClientSession> OpenAgentSession(const std::string& path);

// Runs one exchange with a deadline `seconds` from now.
bool RunExchange(ipc::QxIfSession& session, ipc::QxClientProtocol& protocol,
                 int seconds = 10);

class AgentLoopback {
 public:
  AgentLoopback();
  ~AgentLoopback();

  // Before Start; the protocols are not owned.
  void Register(ipc::QxServerProtocol* protocol);
  void Start();

  // The relay's socket (clients go here) and the agent's own socket.
  std::string RelayPath() const { return m_dir / "relay.sock"; }
  std::string AgentPath() const { return m_dir / "agent.sock"; }
  ByteRelay& Relay() { return *m_relay; }
  agent::AgentServer& Server() { return m_server; }
  // A session through the relay, opened on first use.
  ipc::QxClientSession& Session();

 private:
  ScratchDir m_dir;
  agent::AgentServer m_server;
  std::unique_ptr<ByteRelay> m_relay;
  std::unique_ptr<ipc::QxClientSession> m_session;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_PROTOCOLS_SUPPORT_AGENT_LOOPBACK_H_
