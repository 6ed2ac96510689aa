// AgentLoopback: the agent's protocols served inside the test process.
#include "protocols/support/agent_loopback.h"

#include <gtest/gtest.h>

#include "base/qx_time.h"
#include "base/qx_timeout.h"
#include "ipc/sessions/conn_settings.h"
#include "ipc/sessions/qx_pool_persistent_client.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"

namespace quvex {
namespace test_support {

std::unique_ptr<ipc::QxClientSession> OpenAgentSession(
    const std::string& path) {
  ipc::QxIpcFactory* factory =
      patterns::QxSingleton<ipc::QxIpcFactory>::Instance();
  std::unique_ptr<ipc::QxClientSession> session(new ipc::QxClientSession(
      std::make_shared<ipc::QxPersistentClientPoolManager>(factory)));
  // Opens the session on "local:" + path with one fixed pool setting ({1, 1, 0, false}). The
  // session is returned even when Open reports failure, because its result is not checked here.
  session->Open("local:" + path, ipc::ConnSettings(1, 1, 0, false));
  return session;
}

bool RunExchange(ipc::QxIfSession& session, ipc::QxClientProtocol& protocol,
                 int seconds) {
  // The deadline is built when this is called, so `seconds` counts from the call. With the default
  // of 10, the whole exchange must finish within 10 s of entering RunExchange.
  return session.Execute(&protocol, base::QxDeadline(base::QxTimeout(
                                        seconds, base::QxTimeout::Seconds)));
}

AgentLoopback::AgentLoopback()
    : m_server(base::QxTimeout(10, base::QxTimeout::Seconds)) {}

AgentLoopback::~AgentLoopback() {
  // Client first: its pool must not reconnect while the server goes away.
  m_session.reset();
  // The relay's destructor joins its thread, and that thread closes every relayed pair. The server
  // therefore sees its client connections end before Stop.
  m_relay.reset();
  // Stop runs last among the explicit steps. m_dir is declared first, so it is destroyed after the
  // server, and the socket directory outlives every user of its socket files.
  m_server.Stop();
}

void AgentLoopback::Register(ipc::QxServerProtocol* protocol) {
  // ASSERT_TRUE in a void helper returns only from Register. The calling test keeps running unless
  // it checks HasFatalFailure.
  ASSERT_TRUE(m_server.Register(protocol));
}

void AgentLoopback::Start() {
  // Listen comes before Start, and the relay is built only afterwards. This ordering means a
  // relayed client's ConnectUnix to AgentPath always finds a listening socket.
  m_server.Listen("local:" + AgentPath());
  m_server.Start();
  m_relay.reset(new ByteRelay(RelayPath(), AgentPath()));
}

ipc::QxClientSession& AgentLoopback::Session() {
  // The session is opened lazily on the first call. The first call must come after Start, because
  // RelayPath has no listener until the relay exists.
  if (!m_session) m_session = OpenAgentSession(RelayPath());
  return *m_session;
}

}  // namespace test_support
}  // namespace quvex
