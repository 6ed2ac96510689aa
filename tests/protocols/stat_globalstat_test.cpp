// The global statistics protocol (8197): the 45 counters the daemon exports,
// the agent's answer, and hostile counts at the agent's side.
#include <string>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "ipc/protocols/qx_globalstat_protocol.h"
#include "protocols/support/agent_loopback.h"
#include "protocols/support/agent_wire_peers.h"

namespace quvex {
namespace {

using mobex::GlobalstatPairs;
using mobex::GlobalstatServerRequest;
using mobex::QxGlobalstatClient;
using mobex::QxGlobalstatServer;
using test_support::AgentLoopback;
using test_support::Hex;
using test_support::RawClient;
using test_support::SyslogCapture;
using test_support::WireBytes;

const std::string kGlobalstatId = WireBytes().Int(8197);

class CountersAgent {
 public:
  explicit CountersAgent(bool answer) : m_answer(answer) {}
  bool operator()(const GlobalstatServerRequest& request) {
    m_received.push_back(request.pairs);
    m_handles.push_back(request.handle);
    return m_answer;
  }
  std::vector<GlobalstatPairs> m_received;
  std::vector<int> m_handles;

 private:
  bool m_answer;
};

// Codes 0 to 44 with distinct values, as the daemon's export builds them.
GlobalstatPairs DaemonCounters() {
  GlobalstatPairs pairs;
  for (int32_t code = 0; code < 45; ++code) {
    pairs.emplace_back(code, code == 17 ? -5 : code * 1000 + 7);
  }
  return pairs;
}

TEST(GlobalstatTest, FortyFiveCountersAndTheAgentsAnswer) {
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "agent accepts" : "agent refuses");
    CountersAgent handler(answer);
    QxGlobalstatServer server(boost::ref(handler));
    AgentLoopback agent;
    agent.Register(&server);
    agent.Start();

    const GlobalstatPairs pairs = DaemonCounters();
    QxGlobalstatClient client(pairs);
    EXPECT_FALSE(client.GetResult());
    // A refusal is the agent's answer, not a failed exchange.
    ASSERT_TRUE(test_support::RunExchange(agent.Session(), client));
    EXPECT_EQ(answer, client.GetResult());

    WireBytes request;
    request.Raw(kGlobalstatId).Int(45);
    for (const auto& pair : pairs) request.Int(pair.first).Int(pair.second);
    EXPECT_EQ(4u + 4u + 45u * 8u, request.Bytes().size());
    EXPECT_EQ(Hex(request), Hex(agent.Relay().ClientBytes()));
    EXPECT_EQ(Hex(WireBytes().Int(answer ? 1 : 0)), Hex(agent.Relay().ServerBytes()));

    ASSERT_EQ(1u, handler.m_received.size());
    EXPECT_EQ(pairs, handler.m_received[0]);
    EXPECT_GE(handler.m_handles[0], 0);

    // The connection stays usable after a refusal.
    QxGlobalstatClient again(pairs);
    ASSERT_TRUE(test_support::RunExchange(agent.Session(), again));
    EXPECT_EQ(1u, agent.Server().ConnectionsAccepted());
  }
}

TEST(GlobalstatTest, ClientLogsItsUpdateAndTheAnswer) {
  CountersAgent handler(false);
  QxGlobalstatServer server(boost::ref(handler));
  AgentLoopback agent;
  agent.Register(&server);
  agent.Start();
  SyslogCapture log;

  const GlobalstatPairs pairs = DaemonCounters();
  QxGlobalstatClient client(pairs);
  ASSERT_TRUE(test_support::RunExchange(agent.Session(), client));
  EXPECT_TRUE(log.HasLineEndingWith(
      "ipc DEBUG QxGlobalstatClient: sending an update for 45 stat objects ... "));
  EXPECT_TRUE(log.HasLineEndingWith("ipc DEBUG QxGlobalstatClient: got result code -> 0"));
  EXPECT_TRUE(log.HasLineEndingWith("ipc DEBUG QxGlobalstatServer: sending response -> 0"));
}

// Counts that a hostile client announces must end the exchange without an
// answer and without reserving room for them; the agent goes on serving.
TEST(GlobalstatTest, HostileCountsEndTheExchangeAndTheAgentGoesOn) {
  CountersAgent handler(true);
  QxGlobalstatServer server(boost::ref(handler));
  AgentLoopback agent;
  agent.Register(&server);
  agent.Start();

  for (const int32_t count : {-1, static_cast<int32_t>(0x80000000u), 0x7fffffff}) {
    SCOPED_TRACE(count);
    RawClient hostile(agent.AgentPath());
    // Two pairs, then the client stops writing.
    hostile.Send(kGlobalstatId + WireBytes().Int(count).Int(1).Int(2).Int(3).Int(4).Bytes());
    hostile.CloseWrite();
    EXPECT_EQ("", hostile.Read(4)) << "no answer to a hostile count";
  }
  EXPECT_TRUE(handler.m_received.empty());

  const GlobalstatPairs pairs = DaemonCounters();
  QxGlobalstatClient client(pairs);
  ASSERT_TRUE(test_support::RunExchange(agent.Session(), client));
  EXPECT_TRUE(client.GetResult());
}

}  // namespace
}  // namespace quvex
