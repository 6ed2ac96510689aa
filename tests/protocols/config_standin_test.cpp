// The configuration protocol end to end against the stand-in agent process:
// values from its text file, reload on SIGHUP, unknown components and kinds,
// TCP with an ephemeral port, and the fault modes that configuration loads
// must survive.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/support/log_capture.h"
#include "ipc/protocols/qx_config_protocol.h"
#include "ipc/sessions/conn_settings.h"
#include "ipc/sessions/qx_pool_persistent_client.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"
#include "protocols/support/agent_loopback.h"
#include "protocols/support/agent_standin_process.h"

namespace quvex {
namespace {

using mobex::ConfigValues;
using mobex::QxConfigClient;
using test_support::AgentStandinProcess;
using test_support::WriteWholeFile;

// The text exercises the parser's edge cases: comment and blank lines, a key with surrounding
// spaces, a CRLF ending, a value holding '=' and quotes, an empty value, and General/BaseDir given
// twice. ServesTheFileAndRecordsTheRequest expects five values, with the later BaseDir value in
// the first key's position.
const char kConfigText[] =
    "# daemon configuration\n"
    "General/BaseDir=/var/quvex\n"
    "\n"
    "  Logging/Level = Debug\n"
    "DaemonCommunication/Address=local:/tmp/q.sock\r\n"
    "Notifications/Subject=a = b, \"quoted\"\n"
    "Notifications/Empty=\n"
    "General/BaseDir=/srv/quvex\n";

// The request's error text, "" when it succeeded.
std::string Load(ipc::QxIfSession& session, QxConfigClient& client,
                 int seconds = 10) {
  // Returns an empty string if the exchange succeeds. EXPECT_TRUE also records a failure when
  // RunExchange returns false without throwing, and the caller still gets "" in that case.
  try {
    EXPECT_TRUE(test_support::RunExchange(session, client, seconds));
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(ConfigStandinTest, ServesTheFileAndRecordsTheRequest) {
  // Empty extra arguments give the agent's default behaviour, which serves the file to any
  // request.
  AgentStandinProcess agent(kConfigText, {});
  ASSERT_TRUE(agent.Started());
  auto session = test_support::OpenAgentSession(agent.SocketPath());

  // The arguments are kind 108, component "quvex-nss", pid 1234 and a flag. The agent's record
  // below shows the flag false as type=1, and SighupReloadsTheFile shows true as type=3.
  QxConfigClient client(108, "quvex-nss", 1234, false);
  ASSERT_EQ("", Load(*session, client));
  // "  Logging/Level = Debug" yields the key with its spaces trimmed, but the value keeps the
  // space after '='. The CR before the newline is dropped from the address.
  const ConfigValues expected = {
      {"General/BaseDir", "/srv/quvex"},
      {"Logging/Level", " Debug"},
      {"DaemonCommunication/Address", "local:/tmp/q.sock"},
      {"Notifications/Subject", "a = b, \"quoted\""},
      {"Notifications/Empty", ""}};
  EXPECT_EQ(expected, client.GetValues());
  // The record joins the request's fields with the reply code and value count: 1 is success, and 5
  // is the number of distinct keys above.
  EXPECT_TRUE(agent.WaitForRecord(
      "config type=1 kind=108 component=\"quvex-nss\" pid=1234 code=1 values=5"));
}

TEST(ConfigStandinTest, SighupReloadsTheFile) {
  AgentStandinProcess agent("General/BaseDir=/old\n", {});
  ASSERT_TRUE(agent.Started());
  auto session = test_support::OpenAgentSession(agent.SocketPath());

  QxConfigClient before(108, "quvex-nss", 1, false);
  ASSERT_EQ("", Load(*session, before));
  EXPECT_EQ("/old", before.GetValue("General/BaseDir"));

  // The new file replaces the old one wholesale: two keys, one of them new.
  WriteWholeFile(agent.ConfigPath(), "General/BaseDir=/new\nStat/SendPeriod=5\n");
  agent.Signal(SIGHUP);
  // Waiting for the reload record orders the next request after the reload; without it the request
  // could race the signal and still see /old.
  ASSERT_TRUE(agent.WaitForRecord("reload values=2"));

  QxConfigClient after(108, "quvex-nss", 1, true);
  ASSERT_EQ("", Load(*session, after));
  EXPECT_EQ((ConfigValues{{"General/BaseDir", "/new"}, {"Stat/SendPeriod", "5"}}),
            after.GetValues());
  EXPECT_TRUE(agent.WaitForRecord("config type=3 kind=108"));

  // A file that cannot be read keeps the values in service.
  WriteWholeFile(agent.ConfigPath(), "");
  ::unlink(agent.ConfigPath().c_str());
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForRecord("reload failed"));
  QxConfigClient kept(108, "quvex-nss", 1, false);
  // After the failed reload the agent still answers with the values from the last good load.
  ASSERT_EQ("", Load(*session, kept));
  EXPECT_EQ("/new", kept.GetValue("General/BaseDir"));
  // Stop reports the agent's exit status, so 0 shows that the failed reload left the process
  // healthy.
  EXPECT_EQ(0, agent.Stop());
}

TEST(ConfigStandinTest, UnknownComponentsKindsAndRefusalGetTheFailureCode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int kind;
    const char* component;
    bool ok;
  };
  // Each case names its agent arguments, the kind and component asked for, and whether the agent
  // should answer with success.
  const std::vector<Case> cases = {
      {"known component", {"--component", "quvex-nss"}, 108, "quvex-nss", true},
      {"unknown component", {"--component", "quvex-nss"}, 108, "other", false},
      {"other kind", {}, 107, "quvex-nss", false},
      {"refusing agent", {"--refuse", "config"}, 108, "quvex-nss", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh agent per case keeps one case's records from satisfying another's WaitForRecord.
    AgentStandinProcess agent("A/a=1\n", c.args);
    ASSERT_TRUE(agent.Started());
    auto session = test_support::OpenAgentSession(agent.SocketPath());
    QxConfigClient client(c.kind, c.component, 9, false);
    // Every failing case ends in the same client exception, so the cause can only be told apart on
    // the agent side.
    EXPECT_EQ(c.ok ? "" : "ConfigClient::ParseResponse - invalid response code",
              Load(*session, client));
    // The client keeps the reply code even when parsing throws: 1 for success, 2 for failure.
    EXPECT_EQ(c.ok ? 1 : 2, client.GetReplyCode());
    EXPECT_EQ(c.ok ? 1u : 0u, client.GetValues().size());
    EXPECT_TRUE(agent.WaitForRecord(c.ok ? "code=1 values=1" : "code=2 values=0"));
  }
}

TEST(ConfigStandinTest, TcpListenerOnAnEphemeralPort) {
  // Port 0 lets the system choose a free port, and TcpPort reports the one it picked.
  AgentStandinProcess agent("A/a=tcp\n", {"--tcp", "0"});
  ASSERT_TRUE(agent.Started());
  ASSERT_GT(agent.TcpPort(), 0);

  ipc::QxIpcFactory* factory = patterns::QxSingleton<ipc::QxIpcFactory>::Instance();
  ipc::QxClientSession session(
      std::make_shared<ipc::QxPersistentClientPoolManager>(factory));
  session.Open("inet:" + std::to_string(agent.TcpPort()) + "@127.0.0.1",
               ipc::ConnSettings(1, 1, 0, false));
  QxConfigClient client(108, "quvex-nss", 3, false);
  ASSERT_EQ("", Load(session, client));
  EXPECT_EQ("tcp", client.GetValue("A/a"));
}

TEST(ConfigStandinTest, HangingAgentEndsTheExchangeAtItsDeadline) {
  AgentStandinProcess agent("A/a=1\n", {"--hang", "config"});
  ASSERT_TRUE(agent.Started());
  auto session = test_support::OpenAgentSession(agent.SocketPath());

  QxConfigClient client(108, "quvex-nss", 3, false);
  const auto started = std::chrono::steady_clock::now();
  // A one-second deadline, against the default of ten.
  const std::string error = Load(*session, client, 1);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_NE("", error);
  // The lower bound shows the deadline was waited out rather than cut short. The upper bound shows
  // the exchange did not hang with the agent.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  EXPECT_TRUE(client.GetValues().empty());
  // The agent records that it held the request without answering, so the error came from the
  // deadline and not from a refusal.
  EXPECT_TRUE(agent.WaitForRecord("reply=hang"));
  // A hanging handler does not keep the agent from stopping.
  EXPECT_EQ(0, agent.Stop());
}

TEST(ConfigStandinTest, DroppedRequestFails) {
  // With --drop the agent records the request as dropped and never replies, so the client's
  // exchange reports an error.
  AgentStandinProcess agent("A/a=1\n", {"--drop", "config"});
  ASSERT_TRUE(agent.Started());
  auto session = test_support::OpenAgentSession(agent.SocketPath());
  QxConfigClient client(108, "quvex-nss", 3, false);
  EXPECT_NE("", Load(*session, client));
  EXPECT_TRUE(agent.WaitForRecord("reply=dropped"));
}

}  // namespace
}  // namespace quvex
