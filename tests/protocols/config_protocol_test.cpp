// The configuration protocol (8195): request and reply bytes, the client's
// parsing of good, refused and malformed replies, GetValue, and the server's
// handling of bad requests, over real sockets.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/support/log_capture.h"
#include "ipc/protocols/qx_config_protocol.h"
#include "protocols/support/agent_loopback.h"
#include "protocols/support/agent_wire_peers.h"

namespace quvex {
namespace {

using mobex::ConfigServerReply;
using mobex::ConfigServerRequest;
using mobex::ConfigValues;
using mobex::QxConfigClient;
using mobex::QxConfigServer;
using test_support::AgentLoopback;
using test_support::Hex;
using test_support::PeerScript;
using test_support::RawClient;
using test_support::ScratchDir;
using test_support::ScriptedPeer;
using test_support::SyslogCapture;
using test_support::WireBytes;

// Every request starts with the protocol id, written as a wire integer.
const std::string kConfigId = WireBytes().Int(8195);

// The agent side of a loopback test: answers with `reply` and keeps the
// request it was given.
class RecordingConfigHandler {
 public:
  // Answers each request with the same fixed reply and keeps a copy of every request, in arrival
  // order.
  explicit RecordingConfigHandler(ConfigServerReply reply) : m_reply(reply) {}

  // The server holds the handler through boost::ref, so the requests recorded here are those the
  // server received.
  ConfigServerReply operator()(const ConfigServerRequest& request) {
    m_requests.push_back(request);
    return m_reply;
  }

  const std::vector<ConfigServerRequest>& Requests() const { return m_requests; }

 private:
  ConfigServerReply m_reply;
  std::vector<ConfigServerRequest> m_requests;
};

ConfigServerReply Reply(bool ok, const ConfigValues& values) {
  ConfigServerReply reply;
  reply.ok = ok;
  reply.values = values;
  return reply;
}

TEST(ConfigProtocolTest, RequestBytesFollowTheIdForBothRequestTypes) {
  struct Case {
    bool not_first;
    int32_t type;
  };
  // A first request has type 1, and a not-first one has type 3. Nothing else in the bytes changes.
  for (const Case& c : {Case{false, 1}, Case{true, 3}}) {
    SCOPED_TRACE(c.not_first ? "not first" : "first");
    RecordingConfigHandler handler(Reply(true, {}));
    QxConfigServer server(boost::ref(handler));
    AgentLoopback agent;
    agent.Register(&server);
    agent.Start();

    QxConfigClient client(108, "quvex-nss", 1234, c.not_first);
    ASSERT_TRUE(test_support::RunExchange(agent.Session(), client));

    // After the id come the type, the kind, the component as a length and its bytes, and the pid.
    // That is 4 + 4 + 4 + 9 + 4 = 25 bytes.
    const std::string request =
        WireBytes().Int(c.type).Int(108).Str("quvex-nss").Int(1234);
    EXPECT_EQ(25u, request.size());
    EXPECT_EQ(Hex(kConfigId + request), Hex(agent.Relay().ClientBytes()));
    // An empty success reply is type 2, code 1 and a count of 0.
    EXPECT_EQ(Hex(WireBytes().Int(2).Int(1).Int(0)),
              Hex(agent.Relay().ServerBytes()));
    EXPECT_TRUE(client.GetValues().empty());
    EXPECT_EQ(1, client.GetReplyCode());

    ASSERT_EQ(1u, handler.Requests().size());
    const ConfigServerRequest& seen = handler.Requests()[0];
    EXPECT_EQ(108, seen.kind);
    EXPECT_EQ("quvex-nss", seen.component);
    EXPECT_EQ(1234, seen.pid);
    EXPECT_EQ(c.not_first, seen.not_first);
    // The server fills in the descriptor and the remote address itself. They are not part of the
    // request bytes.
    EXPECT_GE(seen.descriptor, 0);
    EXPECT_FALSE(seen.remote_address.empty());
  }
}

TEST(ConfigProtocolTest, ValuesTravelInAscendingKeyOrderAndArriveWhole) {
  // The values include an empty one and one with a space, to show that both arrive unchanged.
  const ConfigValues values = {{"Stat/SendPeriod", "300"},
                               {"General/BaseDir", "/var/quvex"},
                               {"DaemonCommunication/Address", "local:/tmp/a b"},
                               {"Notifications/Empty", ""},
                               {"Logging/Level", "Debug"}};
  RecordingConfigHandler handler(Reply(true, values));
  QxConfigServer server(boost::ref(handler));
  AgentLoopback agent;
  agent.Register(&server);
  agent.Start();

  QxConfigClient client(108, "quvex-nss", 77, false);
  ASSERT_TRUE(test_support::RunExchange(agent.Session(), client));
  EXPECT_EQ(values, client.GetValues());

  WireBytes reply;
  // Header type 2, code 1, count 5, then each key and value as strings in map order.
  reply.Int(2).Int(1).Int(5);
  // std::map order is ascending byte order of the keys.
  for (const auto& pair : values) reply.Str(pair.first).Str(pair.second);
  EXPECT_EQ(Hex(reply), Hex(agent.Relay().ServerBytes()));
  // In ascending order DaemonCommunication comes before General, Logging, Notifications and Stat.
  // Its key therefore follows the header directly.
  EXPECT_EQ(0, agent.Relay().ServerBytes().find(
                   WireBytes().Int(2).Int(1).Int(5).Str("DaemonCommunication/Address")));
}

// A refused request (ok false) is answered with code 2. The client throws, stores no values, and
// records the code.
TEST(ConfigProtocolTest, RefusedRequestThrowsAndLeavesNoValues) {
  RecordingConfigHandler handler(Reply(false, {{"A/b", "1"}, {"C/d", "2"}}));
  QxConfigServer server(boost::ref(handler));
  AgentLoopback agent;
  agent.Register(&server);
  agent.Start();

  QxConfigClient client(108, "unknown", 1, false);
  try {
    test_support::RunExchange(agent.Session(), client);
    FAIL() << "a refused request must fail";
  } catch (const base::QxException& e) {
    EXPECT_STREQ("ConfigClient::ParseResponse - invalid response code", e.what());
  }
  EXPECT_TRUE(client.GetValues().empty());
  EXPECT_EQ(2, client.GetReplyCode());
  // The agent answered code 2 with its pairs all the same.
  EXPECT_EQ(Hex(WireBytes().Int(2).Int(2).Int(2).Str("A/b").Str("1").Str("C/d").Str("2")),
            Hex(agent.Relay().ServerBytes()));

  // The session closed the half-read connection; the next exchange works on
  // a fresh one.
  RecordingConfigHandler good(Reply(true, {{"A/b", "1"}}));
  QxConfigClient again(108, "unknown", 1, false);
  // Assigning through the same object changes what the server, which holds a reference to it,
  // answers next.
  handler = good;
  ASSERT_TRUE(test_support::RunExchange(agent.Session(), again));
  EXPECT_EQ("1", again.GetValue("A/b"));
  // Two accepted connections show that the second exchange opened a new connection.
  EXPECT_EQ(2u, agent.Server().ConnectionsAccepted());
}

// Replies from a scripted peer: shapes the agent's own server never sends.
class ConfigReplyTest : public ::testing::Test {
 protected:
  // The exact bytes a client built with kind 108, "quvex-nss", pid 42 and not_first false sends.
  // The peer reads this many bytes before replying.
  const std::string kRequest =
      kConfigId + WireBytes().Int(1).Int(108).Str("quvex-nss").Int(42).Bytes();

  // Runs one client exchange against a peer that answers `reply`, then
  // closes when `close` is set. Returns the exception text ("" on success).
  std::string Exchange(const std::string& reply, bool close, int seconds,
                       QxConfigClient* client) {
    // The session is closed before the old peer is destroyed. The old peer is gone before a new
    // one is created on the same socket path.
    m_session.reset();
    m_peer.reset();
    m_peer.reset(new ScriptedPeer(m_dir / "peer.sock",
                                  {PeerScript{kRequest.size(), reply, close}}));
    m_session = test_support::OpenAgentSession(m_dir / "peer.sock");
    try {
      // Success must also return true. Any exception is turned into its text, so each test
      // compares the error message.
      EXPECT_TRUE(test_support::RunExchange(*m_session, *client, seconds));
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  ScratchDir m_dir;
  std::unique_ptr<ScriptedPeer> m_peer;
  std::unique_ptr<ipc::QxClientSession> m_session;
};

// The count says three pairs, but the second General/BaseDir replaces the first, which leaves two
// entries.
TEST_F(ConfigReplyTest, LaterValueOfARepeatedKeyWins) {
  QxConfigClient client(108, "quvex-nss", 42, false);
  const std::string reply = WireBytes()
                                .Int(2).Int(1).Int(3)
                                .Str("General/BaseDir").Str("/first")
                                .Str("Logging/Level").Str("Info")
                                .Str("General/BaseDir").Str("/second");
  EXPECT_EQ("", Exchange(reply, false, 10, &client));
  const ConfigValues expected = {{"General/BaseDir", "/second"},
                                 {"Logging/Level", "Info"}};
  EXPECT_EQ(expected, client.GetValues());
  // The peer received exactly the expected request.
  EXPECT_EQ(Hex(kRequest), Hex(m_peer->Requests().at(0)));
}

TEST_F(ConfigReplyTest, PairLoopStopsAtTheAnnouncedCount) {
  // One pair announced, two sent: the second must not be read as part of
  // this reply.
  QxConfigClient client(108, "quvex-nss", 42, false);
  const std::string reply = WireBytes()
                                .Int(2).Int(1).Int(1)
                                .Str("A/a").Str("1")
                                .Str("B/b").Str("2");
  EXPECT_EQ("", Exchange(reply, false, 10, &client));
  EXPECT_EQ((ConfigValues{{"A/a", "1"}}), client.GetValues());
}

TEST_F(ConfigReplyTest, MalformedRepliesFailWithTheirErrorAndCloseTheConnection) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  };
  // Only type 2 with code 1 is accepted; code 2 is refused even when pairs follow. The count must
  // lie in 0..65536, and the cap message quotes the received count.
  const std::vector<Case> cases = {
      {"wrong type", WireBytes().Int(3).Int(1).Int(0),
       "ConfigClient::invalid response type ->3"},
      {"negative type", WireBytes().Int(-2).Int(1).Int(0),
       "ConfigClient::invalid response type ->-2"},
      {"failure code", WireBytes().Int(2).Int(2).Int(1).Str("A/a").Str("1"),
       "ConfigClient::ParseResponse - invalid response code"},
      {"unknown code", WireBytes().Int(2).Int(0).Int(0),
       "ConfigClient::ParseResponse - invalid response code"},
      {"negative count", WireBytes().Int(2).Int(1).Int(-1),
       "ConfigClient::ParseResponse - invalid number of values"},
      {"count above the cap", WireBytes().Int(2).Int(1).Int(65537),
       "ConfigClient::ParseResponse - invalid number of values (65537 is more "
       "than 65536)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyslogCapture log;
    QxConfigClient client(108, "quvex-nss", 42, false);
    EXPECT_EQ(c.error, Exchange(c.reply, false, 10, &client));
    EXPECT_TRUE(client.GetValues().empty());
    // Each failure is also logged, under the prefix for parse errors.
    EXPECT_TRUE(log.HasLineEndingWith("ipc ERROR in parse client response: " + c.error))
        << "log lines: " << ::testing::PrintToString(log.Texts());
    // The session closes a connection whose reply failed: the peer, which
    // keeps its own side open, sees the client go away while the session
    // still lives.
    for (int i = 0; i < 500 && m_peer->ConnectionsClosedByClient() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(1, m_peer->ConnectionsClosedByClient());
  }
}

TEST_F(ConfigReplyTest, HostileCountsFailQuicklyWithoutReservingMemory) {
  // A count of 2^31-1 pairs followed by a peer that hangs up: the client must
  // neither reserve room for the count nor wait for the deadline.
  QxConfigClient client(108, "quvex-nss", 42, false);
  const auto started = std::chrono::steady_clock::now();
  const std::string error = Exchange(
      WireBytes().Int(2).Int(1).Int(0x7fffffff).Str("A/a").Str("1"), true, 60,
      &client);
  // The count is refused against the cap before any pair is read, so the peer hanging up never
  // gets a chance to delay the failure.
  EXPECT_EQ(
      "ConfigClient::ParseResponse - invalid number of values (2147483647 is "
      "more than 65536)",
      error);
  // Twenty seconds is far below the 60 s deadline, so passing shows the client did not wait for
  // the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(client.GetValues().empty());
}

TEST(ConfigGetValueTest, ReturnsValuesAndRefusesUnknownAndEmptyOnes) {
  ScratchDir dir;
  // The peer reads the id plus type, kind, component length, the nine bytes of "quvex-nss" and the
  // pid: the whole request.
  ScriptedPeer peer(
      dir / "peer.sock",
      {PeerScript{kConfigId.size() + 4 + 4 + 4 + 9 + 4,
                  WireBytes().Int(2).Int(1).Int(2).Str("Full/Key").Str("v 1")
                      .Str("Empty/Key").Str(""),
                  false}});
  auto session = test_support::OpenAgentSession(dir / "peer.sock");
  QxConfigClient client(108, "quvex-nss", 42, false);
  ASSERT_TRUE(test_support::RunExchange(*session, client));

  EXPECT_EQ("v 1", client.GetValue("Full/Key"));
  struct Case {
    const char* key;
    const char* error;
    const char* log;
  };
  // A missing key and an empty value both throw, with different messages and different log lines.
  // Success requires a non-empty value.
  for (const Case& c :
       {Case{"Missing/Key", "ConfigClient::GetValue(Missing/Key) error - unknown parameter",
             "ipc ERROR ConfigClient::GetValue(Missing/Key) - unknown parameter"},
        Case{"Empty/Key", "ConfigClient::GetValue(Empty/Key) error - value doesn't defined",
             "ipc ERROR ConfigClient::GetValue(Empty/Key) - undefined value"}}) {
    SyslogCapture log;
    try {
      client.GetValue(c.key);
      ADD_FAILURE() << c.key << " must throw";
    } catch (const base::QxException& e) {
      EXPECT_STREQ(c.error, e.what());
    }
    EXPECT_TRUE(log.HasLineEndingWith(c.log));
  }
}

// Requests that the agent's server must refuse: it logs, answers nothing and
// the connection is closed.
TEST(ConfigServerTest, BadRequestsAreLoggedAndGetNoAnswer) {
  struct Case {
    const char* name;
    bool with_handler;
    std::string request;
    std::string log;
  };
  // Type 2 is refused by the request check. A server built without a handler fails when it calls
  // the empty boost::function, and that failure's text is what gets logged.
  const std::vector<Case> cases = {
      {"request type 2", true, WireBytes().Int(2).Int(108).Str("x").Int(1),
       "ipc ERROR in build response to client: ConfigServer::invalid request type ->2"},
      {"no handler", false, WireBytes().Int(1).Int(108).Str("x").Int(1),
       "ipc ERROR in build response to client: call to empty boost::function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConfigHandler handler(Reply(true, {{"A/a", "1"}}));
    // A default-built Handler is empty.
    QxConfigServer server(c.with_handler ? QxConfigServer::Handler(boost::ref(handler))
                                         : QxConfigServer::Handler());
    AgentLoopback agent;
    agent.Register(&server);
    agent.Start();
    SyslogCapture log;

    // A raw client sends the bytes as given, with no parsing of a reply, so it can observe that
    // the server closes without answering.
    RawClient client(agent.AgentPath());
    client.Send(kConfigId + c.request);
    EXPECT_TRUE(client.WaitClosed());
    // In both cases the handler is never called.
    EXPECT_TRUE(handler.Requests().empty());
    EXPECT_TRUE(log.HasLineEndingWith(c.log))
        << "log lines: " << ::testing::PrintToString(log.Texts());
  }
}

}  // namespace
}  // namespace quvex
