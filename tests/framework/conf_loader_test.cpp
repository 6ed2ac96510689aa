// The loader against the stand-in agent, over a UNIX-domain socket and over
// TCP: what reaches the holder, what the agent is asked, and how failed and
// refused exchanges end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/qx_log.h"
#include "base/qx_timeout.h"
#include "base/qx_time.h"
#include "base/support/log_capture.h"
#include "framework/conf_loader.h"
#include "framework/support/conf_test_holder.h"
#include "framework/support/run_daemon.h"
#include "ipc/protocols/qx_config_protocol.h"
#include "ipc/sessions/qx_client_session.h"
#include "protocols/support/agent_standin_process.h"

namespace quvex {
namespace {

using test_support::AgentStandinProcess;
using test_support::ConfLogGuard;
using test_support::ConfTestAgentFile;
using test_support::ConfTestHolder;
using test_support::ScratchDir;
using test_support::SyslogCapture;

enum class Transport { kUnix, kTcp };

std::string SpecOf(const AgentStandinProcess& agent, Transport transport) {
  return transport == Transport::kUnix
             ? "local:" + agent.SocketPath()
             : "inet:" + std::to_string(agent.TcpPort()) + "@127.0.0.1";
}

std::vector<std::string> TransportArgs(Transport transport) {
  return transport == Transport::kTcp ? std::vector<std::string>{"--tcp", "0"}
                                      : std::vector<std::string>{};
}

std::string StateOf(ConfLoader& loader) {
  return loader.GetSession()->GetState()->GetName();
}

std::vector<std::string> ConfigRecords(const AgentStandinProcess& agent) {
  std::vector<std::string> lines;
  for (const std::string& line : agent.Records()) {
    if (line.rfind("config ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

class ConfLoaderTest : public ::testing::Test {
 protected:
  // The agent's file: validation passes, the log goes to syslog (captured).
  std::string AgentFile(const std::string& extra) const {
    return ConfTestAgentFile(m_dir.Path(), "syslog", extra);
  }
  bool StartLoad(ConfLoader& loader, const std::string& spec) {
    return loader.Load(kDaemonConfigCode, "quvex-nss", ::getpid(), spec, 0,
                       nullptr, nullptr);
  }
  bool Reload(ConfLoader& loader) {
    return loader.Load(0, "", 0, "", 0, nullptr, nullptr);
  }
  // The connects to the agent that have failed so far, from the "ipc"
  // channel's lines.
  int FailedConnects() const {
    const std::string failed = "CreateDonorPool:attempt to create connection to local:";
    int count = 0;
    for (const std::string& line : m_capture.Texts()) {
      if (line.find(failed) != std::string::npos) ++count;
    }
    return count;
  }
  // The captured lines, for failure messages.
  std::string Captured() const {
    std::string text;
    for (const std::string& line : m_capture.Texts()) text += line + "\n";
    return text;
  }

  ConfLogGuard m_logGuard;
  SyslogCapture m_capture;
  ScratchDir m_dir;
  ConfTestHolder m_holder;
};

class ConfLoaderTransportTest
    : public ConfLoaderTest,
      public ::testing::WithParamInterface<Transport> {};

// The start-up load delivers every key; a reload repeats the request, picks
// up what the agent changed and keeps what it no longer delivers.
TEST_P(ConfLoaderTransportTest, LoadsAndReloads) {
  AgentStandinProcess agent(
      AgentFile("General/Hostname=\"filer\"\n"
                "General/IpcTimeout=2m\n"
                "General/MaxTimeoutForThreadActivity=30\n"
                "Test/Number=7\n"
                "Test/Names=a, b\n"),
      TransportArgs(GetParam()));
  ASSERT_TRUE(agent.Started());
  const std::string spec = SpecOf(agent, GetParam());
  ConfLoader loader(&m_holder, 5);
  ASSERT_TRUE(StartLoad(loader, spec));
  EXPECT_EQ(1, m_holder.m_validations);
  EXPECT_EQ(7, m_holder.m_number);
  EXPECT_EQ((ConfStringList{"a", "b"}), m_holder.m_names);
  EXPECT_EQ("filer", m_holder.m_hostname);
  EXPECT_EQ(120, m_holder.m_ipc_timeout);
  EXPECT_EQ(30, m_holder.GetMaxTimeoutForThreadActivity());
  EXPECT_EQ(m_dir.Path() + "/", m_holder.m_base_dir);
  EXPECT_EQ(spec, loader.GetAddress());
  EXPECT_TRUE(loader.IsNotFirstLoad());
  EXPECT_TRUE(m_capture.HasLineEndingWith(
      "DEBUG ParserSettings: success accept 10 variables"));

  test_support::WriteWholeFile(agent.ConfigPath(),
                               AgentFile("Test/Number=8\n"));
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForRecord("reload values="));
  ASSERT_TRUE(Reload(loader));
  EXPECT_EQ(2, m_holder.m_validations);
  EXPECT_EQ(8, m_holder.m_number);
  EXPECT_EQ((ConfStringList{"a", "b"}), m_holder.m_names);
  EXPECT_EQ("filer", m_holder.m_hostname);
  EXPECT_EQ(spec, loader.GetAddress());

  const std::string request = "config type=1 kind=108 component=\"quvex-nss\" pid=" +
                              std::to_string(::getpid()) + " code=1";
  const std::vector<std::string> records = ConfigRecords(agent);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(request + " values=10", records[0]);
  EXPECT_EQ(request + " values=6", records[1]);
}

INSTANTIATE_TEST_SUITE_P(Transports, ConfLoaderTransportTest,
                         ::testing::Values(Transport::kUnix, Transport::kTcp),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::kUnix ? "Unix"
                                                                 : "Tcp";
                         });

TEST_F(ConfLoaderTest, RefusedValueFailsTheLoadButKeepsTheOthers) {
  AgentStandinProcess agent(
      AgentFile("Test/Bogus=1\nTest/Number=9\nTest/Names=\"x\n"), {});
  ASSERT_TRUE(agent.Started());
  ConfLoader loader(&m_holder, 5);
  EXPECT_FALSE(StartLoad(loader, "local:" + agent.SocketPath()));
  EXPECT_EQ(0, m_holder.m_validations);
  EXPECT_EQ(9, m_holder.m_number);
  EXPECT_EQ(m_dir.Path(), m_holder.m_base_dir);  // delivered, not validated
  EXPECT_TRUE(m_capture.HasLineEndingWith("ERROR unknown variable name Test/Bogus"));
  EXPECT_TRUE(m_capture.HasLineEndingWith(
      "WARN error on variable Test/Names: can't find final '\"' symbol"));
  EXPECT_TRUE(m_capture.HasLineEndingWith("DEBUG   error in set variable"));
  EXPECT_TRUE(m_capture.HasLineEndingWith(
      "DEBUG ParserSettings: success accept 6 variables"));
}

TEST_F(ConfLoaderTest, KeysTheAgentDoesNotDeliverKeepTheirValues) {
  AgentStandinProcess agent("", {});
  ASSERT_TRUE(agent.Started());
  m_holder.m_base_dir = m_dir.Path();
  m_holder.m_number = 4;
  ConfLoader loader(&m_holder, 5);
  base::Log.SetLevel(base::kLogDebug);
  ASSERT_TRUE(StartLoad(loader, "local:" + agent.SocketPath()));
  EXPECT_EQ(1, m_holder.m_validations);
  EXPECT_EQ(4, m_holder.m_number);
  EXPECT_TRUE(m_capture.HasLineEndingWith(
      "DEBUG ParserSettings: success accept 0 variables"));
}

TEST_F(ConfLoaderTest, RefusedComponentFailsTheLoad) {
  AgentStandinProcess agent(AgentFile("Test/Number=3\n"),
                            {"--component", "another"});
  ASSERT_TRUE(agent.Started());
  ConfLoader loader(&m_holder, 5);
  EXPECT_FALSE(StartLoad(loader, "local:" + agent.SocketPath()));
  EXPECT_EQ(0, m_holder.m_validations);
  EXPECT_EQ(0, m_holder.m_number);
  EXPECT_TRUE(m_capture.HasLineEndingWith(
      "ERROR Error in setting parser: ConfigClient::ParseResponse - invalid "
      "response code"));
  EXPECT_EQ("Closed State", StateOf(loader));
  EXPECT_FALSE(loader.IsNotFirstLoad());
}

TEST_F(ConfLoaderTest, SilentAgentTimesOutAndClosesTheSession) {
  AgentStandinProcess agent(AgentFile(""), {"--hang", "config"});
  ASSERT_TRUE(agent.Started());
  ConfLoader loader(&m_holder, 1);
  EXPECT_FALSE(StartLoad(loader, "local:" + agent.SocketPath()));
  EXPECT_EQ(0, m_holder.m_validations);
  EXPECT_EQ("Closed State", StateOf(loader));
  bool timed_out = false;
  for (const std::string& line : m_capture.Texts()) {
    if (line.find("ERROR Error in setting parser: ") != std::string::npos &&
        line.find("timed out") != std::string::npos) {
      timed_out = true;
    }
  }
  EXPECT_TRUE(timed_out);
}

// An exchange that takes a while still succeeds with the timeout 0 (no
// limit), which a deadline of "now" would fail at once.
TEST_F(ConfLoaderTest, ZeroTimeoutWaitsWithoutLimit) {
  AgentStandinProcess agent(AgentFile("Test/Number=2\n"),
                            {"--delay", "200", "--delay-on", "config"});
  ASSERT_TRUE(agent.Started());
  ConfLoader loader(&m_holder, 0);
  EXPECT_TRUE(StartLoad(loader, "local:" + agent.SocketPath()));
  EXPECT_EQ(2, m_holder.m_number);
}

TEST_F(ConfLoaderTest, RestartedAgentIsReachedAgain) {
  const std::string socket = m_dir / "agent.sock";
  const std::string config = m_dir / "agent.conf";
  test_support::WriteWholeFile(config, AgentFile("Test/Number=1\n"));
  const std::vector<std::string> args = {"--unix", socket, "--config", config};
  ConfLoader loader(&m_holder, 5);
  {
    AgentStandinProcess first("", args);
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(StartLoad(loader, "local:" + socket));
  }
  test_support::WriteWholeFile(config, AgentFile("Test/Number=2\n"));
  AgentStandinProcess second("", args);
  ASSERT_TRUE(second.Started());
  EXPECT_TRUE(Reload(loader));
  EXPECT_EQ(2, m_holder.m_number);
}

// The start-up waits for an agent that cannot be reached yet: it may be
// starting with the program. Connects fail meanwhile, one at least while the
// load waits, and the agent that then comes is asked.
TEST_F(ConfLoaderTest, TheFirstLoadWaitsForAnAgentThatIsNotThereYet) {
  const std::string socket = m_dir / "agent.sock";
  const std::string config = m_dir / "agent.conf";
  test_support::WriteWholeFile(config, AgentFile("Test/Number=5\n"));
  base::IpcLog().SetLevel(base::kLogDebug);
  std::unique_ptr<AgentStandinProcess> agent;
  std::thread late([&] {
    // The opening's connect, the maintain thread's first and one made while
    // the load waits.
    EXPECT_TRUE(test_support::WaitFor([&] { return FailedConnects() >= 3; }));
    agent = std::make_unique<AgentStandinProcess>(
        "", std::vector<std::string>{"--unix", socket, "--config", config});
  });
  ConfLoader loader(&m_holder, 60);
  const bool loaded = StartLoad(loader, "local:" + socket);
  late.join();
  ASSERT_TRUE(agent && agent->Started());
  EXPECT_TRUE(loaded);
  EXPECT_EQ(5, m_holder.m_number);
}

// How a killed agent is gone: its socket removed (connects fail with
// ENOENT) or left behind (connects are refused).
enum class AgentEnd { kSocketRemoved, kNobodyListens };

// Each way of being gone is a test of its own: they run side by side.
class ConfLoaderAgentGoneTest : public ConfLoaderTest,
                                public ::testing::WithParamInterface<AgentEnd> {};

// Once the agent has answered, one that cannot be reached has gone, or is
// restarting. The other users of the session (the statistics) fail at once
// meanwhile, but a reload waits, the connects failing, and loads from the
// agent once it is back.
TEST_P(ConfLoaderAgentGoneTest,
       AReloadWaitsForARestartingAgentWhileTheSessionsOtherUsersFailAtOnce) {
  base::IpcLog().SetLevel(base::kLogDebug);
  AgentStandinProcess agent(AgentFile("Test/Number=1\n"), {});
  ASSERT_TRUE(agent.Started());
  ConfLoader loader(&m_holder, 120);
  ASSERT_TRUE(StartLoad(loader, "local:" + agent.SocketPath()));
  ASSERT_EQ(1, m_holder.m_number);
  ipc::QxClientSession* const session = loader.GetSession();
  agent.Signal(SIGKILL);
  agent.Stop();  // reaps it; the socket file stays
  if (GetParam() == AgentEnd::kSocketRemoved) {
    ASSERT_EQ(0, std::remove(agent.SocketPath().c_str()));
  }
  test_support::WriteWholeFile(agent.ConfigPath(), AgentFile("Test/Number=2\n"));
  // The session's maintain thread has found the agent gone.
  ASSERT_TRUE(test_support::WaitFor([&] { return FailedConnects() >= 1; })) << Captured();
  const int before = FailedConnects();

  bool reloaded = false;
  std::thread reload([&] { reloaded = Reload(loader); });
  // Not ASSERT from here on: the reload must be joined first.
  EXPECT_TRUE(test_support::WaitFor([&] { return FailedConnects() > before; })) << Captured();
  mobex::QxConfigClient other(kDaemonConfigCode, "quvex-nss", ::getpid(), true);
  const auto start = std::chrono::steady_clock::now();
  try {
    session->Execute(&other,
                     base::QxDeadline(base::QxTimeout(120, base::QxTimeout::Seconds)));
    ADD_FAILURE() << "an exchange without the agent succeeded";
  } catch (const std::exception& e) {
    EXPECT_STREQ("PCP-Manager::GetReady - no connection: the connect has failed", e.what());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(agent.Restart());
  reload.join();
  EXPECT_TRUE(reloaded) << Captured();
  EXPECT_EQ(2, m_holder.m_number);
}

INSTANTIATE_TEST_SUITE_P(AgentEnds, ConfLoaderAgentGoneTest,
                         ::testing::Values(AgentEnd::kSocketRemoved, AgentEnd::kNobodyListens),
                         [](const ::testing::TestParamInfo<AgentEnd>& info) {
                           return info.param == AgentEnd::kSocketRemoved ? "SocketRemoved"
                                                                         : "NobodyListens";
                         });

TEST_F(ConfLoaderTest, RefusedRegistrationSendsNothing) {
  AgentStandinProcess agent(AgentFile(""), {});
  ASSERT_TRUE(agent.Started());
  m_holder.m_refuse_registration = true;
  ConfLoader loader(&m_holder, 5);
  EXPECT_FALSE(StartLoad(loader, "local:" + agent.SocketPath()));
  EXPECT_EQ(0, m_holder.m_validations);
  EXPECT_TRUE(ConfigRecords(agent).empty());
}

}  // namespace
}  // namespace quvex
