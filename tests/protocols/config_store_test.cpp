// The configuration-store protocol (8206): a component hands values to the
// agent; the request carries the sender's own process id when none is given.
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/support/log_capture.h"
#include "ipc/protocols/qx_config_store_protocol.h"
#include "protocols/support/agent_loopback.h"
#include "protocols/support/agent_wire_peers.h"

namespace quvex {
namespace {

using mobex::ConfigStoreRequest;
using mobex::ConfigValues;
using mobex::QxConfigStoreClient;
using mobex::QxConfigStoreServer;
using test_support::AgentLoopback;
using test_support::Hex;
using test_support::PeerScript;
using test_support::RawClient;
using test_support::ScratchDir;
using test_support::ScriptedPeer;
using test_support::SyslogCapture;
using test_support::WireBytes;

// Every store request begins with this protocol number as a 32-bit word, and the raw wire checks
// build on it.
const std::string kStoreId = WireBytes().Int(8206);

// Records each request it is handed and answers with the fixed verdict given at construction. It
// is passed through boost::ref, so the server calls this very object and the test can inspect
// received afterwards.
class StoreAgent {
 public:
  explicit StoreAgent(bool accept) : m_accept(accept) {}
  bool operator()(const ConfigStoreRequest& request) {
    received.push_back(request);
    return m_accept;
  }
  std::vector<ConfigStoreRequest> received;

 private:
  bool m_accept;
};

TEST(ConfigStoreTest, StoreRequestCarriesSortedPairsAndOwnPid) {
  StoreAgent handler(true);
  QxConfigStoreServer server(boost::ref(handler));
  AgentLoopback agent;
  agent.Register(&server);
  agent.Start();

  // The keys are given out of order, and one value is empty and another contains '='.
  const ConfigValues values = {{"Z/last", "z"}, {"A/first", ""}, {"M/mid", "m=1"}};
  // A pid of 0 makes the client fill in its own process id, as the GetPid check shows.
  QxConfigStoreClient client(108, "quvex-nss", 0, values);
  EXPECT_EQ(static_cast<int32_t>(::getpid()), client.GetPid());
  ASSERT_TRUE(test_support::RunExchange(agent.Session(), client));
  EXPECT_EQ(1, client.GetReplyCode());

  WireBytes request;
  // Expected wire layout: protocol id, kind, component, pid, pair count 3, then key and value
  // strings in sorted key order.
  request.Raw(kStoreId).Int(108).Str("quvex-nss").Int(::getpid()).Int(3)
      .Str("A/first").Str("").Str("M/mid").Str("m=1").Str("Z/last").Str("z");
  EXPECT_EQ(Hex(request), Hex(agent.Relay().ClientBytes()));
  // The reply is a type word 2 followed by the code 1; WrongReplyTypeThrows shows that any other
  // type is not accepted as a reply.
  EXPECT_EQ(Hex(WireBytes().Int(2).Int(1)), Hex(agent.Relay().ServerBytes()));

  ASSERT_EQ(1u, handler.received.size());
  EXPECT_EQ(108, handler.received[0].kind);
  EXPECT_EQ("quvex-nss", handler.received[0].component);
  EXPECT_EQ(static_cast<int32_t>(::getpid()), handler.received[0].pid);
  EXPECT_EQ(values, handler.received[0].values);
  // The server also hands the handler the descriptor the request arrived on.
  EXPECT_GE(handler.received[0].descriptor, 0);

  // A given process id is sent as it is.
  QxConfigStoreClient other(5, "tool", 4321);
  EXPECT_EQ(4321, other.GetPid());
}

TEST(ConfigStoreTest, RefusedStoreThrowsWithTheReplyCodeKept) {
  StoreAgent handler(false);
  QxConfigStoreServer server(boost::ref(handler));
  AgentLoopback agent;
  agent.Register(&server);
  agent.Start();
  SyslogCapture log;

  // A non-zero pid, so this request does not depend on the sender's own id.
  QxConfigStoreClient client(108, "quvex-nss", 1);
  try {
    test_support::RunExchange(agent.Session(), client);
    FAIL() << "a refused store must fail";
  } catch (const base::QxException& e) {
    EXPECT_STREQ("ConfigStoreClient::ParseResponse - invalid response code", e.what());
  }
  // The code 2 stays readable after the throw, as in the configuration client.
  EXPECT_EQ(2, client.GetReplyCode());
  EXPECT_EQ(Hex(WireBytes().Int(2).Int(2)), Hex(agent.Relay().ServerBytes()));
  EXPECT_TRUE(log.HasLineEndingWith(
      "ipc ERROR in parse client response: ConfigStoreClient::ParseResponse - invalid response code"));
}

TEST(ConfigStoreTest, WrongReplyTypeThrows) {
  ScratchDir dir;
  // The scripted peer's request is one the client with kind 1, component "c" and pid 9 would send,
  // with zero pairs.
  const std::string request = kStoreId + WireBytes().Int(1).Str("c").Int(9).Int(0).Bytes();
  ScriptedPeer peer(dir / "peer.sock",
                    {PeerScript{request.size(), WireBytes().Int(1).Int(1), false}});
  auto session = test_support::OpenAgentSession(dir / "peer.sock");
  QxConfigStoreClient client(1, "c", 9);
  try {
    test_support::RunExchange(*session, client);
    FAIL() << "type 1 is not a reply";
  } catch (const base::QxException& e) {
    EXPECT_STREQ("ConfigStoreClient::invalid response type ->1", e.what());
  }
  // The type check throws before any code is stored, so the reply code stays 0.
  EXPECT_EQ(0, client.GetReplyCode());
}

TEST(ConfigStoreServerTest, RepeatedKeyKeepsTheLaterValueAndBadCountsAreRefused) {
  StoreAgent handler(true);
  QxConfigStoreServer server(boost::ref(handler));
  AgentLoopback agent;
  agent.Register(&server);
  agent.Start();

  {
    RawClient client(agent.AgentPath());
    // Two pairs share the key K/k; the handler receives one entry holding the later value.
    client.Send(kStoreId + WireBytes().Int(108).Str("c").Int(3).Int(2)
                               .Str("K/k").Str("old").Str("K/k").Str("new").Bytes());
    EXPECT_EQ(Hex(WireBytes().Int(2).Int(1)), Hex(client.Read(8)));
    ASSERT_EQ(1u, handler.received.size());
    EXPECT_EQ((ConfigValues{{"K/k", "new"}}), handler.received[0].values);
  }
  // A negative count and the largest 32-bit count are both sent with a single pair, so neither
  // count matches the bytes that follow.
  for (const int32_t count : {-1, 0x7fffffff}) {
    SCOPED_TRACE(count);
    SyslogCapture log;
    RawClient client(agent.AgentPath());
    client.Send(kStoreId + WireBytes().Int(108).Str("c").Int(3).Int(count)
                               .Str("K/k").Str("v").Bytes());
    // Closing the write side lets the server reach end of stream instead of waiting for pairs that
    // never come.
    client.CloseWrite();
    // An empty read means the server closed the connection without any reply bytes.
    EXPECT_EQ("", client.Read(8));
    // Only the negative count is checked for the log line; the huge count is only required to get
    // no reply.
    if (count < 0) {
      EXPECT_TRUE(log.HasLineEndingWith(
          "ipc ERROR in build response to client: "
          "ConfigStoreServer::BuildResponse - invalid number of values"));
    }
  }
  // Neither refused request reached the handler: it still holds just the one from the first block.
  EXPECT_EQ(1u, handler.received.size());
}

}  // namespace
}  // namespace quvex
