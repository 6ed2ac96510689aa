// The statistics protocol (8196): blocked objects and URLs, the version
// check of the agent's side (3 and 4 accepted, 4 sent), and the client's
// reading of the answer.
#include <string>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/support/log_capture.h"
#include "ipc/protocols/qx_virstat_protocol.h"
#include "protocols/support/agent_loopback.h"
#include "protocols/support/agent_wire_peers.h"

namespace quvex {
namespace {

using mobex::QxVirstatClient;
using mobex::QxVirstatServer;
using mobex::VirstatObjects;
using mobex::VirstatServerRequest;
using mobex::VirstatUrls;
using test_support::AgentLoopback;
using test_support::Hex;
using test_support::PeerScript;
using test_support::RawClient;
using test_support::ScratchDir;
using test_support::ScriptedPeer;
using test_support::SyslogCapture;
using test_support::WireBytes;

// The protocol id is sent as one wire integer before the version.
const std::string kVirstatId = WireBytes().Int(8196);

// Keeps whole requests, so version, name, lists and handle can all be checked.
struct BlockedAgent {
  void operator()(const VirstatServerRequest& request) { received.push_back(request); }
  std::vector<VirstatServerRequest> received;
};

class VirstatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_agent.Register(&m_server);
    m_agent.Start();
  }

  BlockedAgent m_handler;
  // Members are built in declaration order, so m_handler exists before m_server takes a reference
  // to it. They are destroyed in reverse, so m_agent goes before the server registered with it.
  QxVirstatServer m_server{boost::ref(m_handler)};
  AgentLoopback m_agent;
};

TEST_F(VirstatTest, VersionFourRequestWithObjectsAndUrls) {
  SyslogCapture log;
  const std::string name = "proxy";
  const VirstatObjects objects = {{"/a", 3}, {"/b c", 1}};
  const VirstatUrls urls = {{"http://x/", {"one", "two"}}, {"http://y/", {}}};
  QxVirstatClient client(name, objects, urls);
  ASSERT_TRUE(test_support::RunExchange(m_agent.Session(), client));

  const std::string request = WireBytes()
                                  .Raw(kVirstatId).Int(4).Str("proxy")
                                  .Int(2).Str("/a").Int(3).Str("/b c").Int(1)
                                  .Int(2).Str("http://x/").Int(2).Str("one").Str("two")
                                  .Str("http://y/").Int(0);
  EXPECT_EQ(Hex(request), Hex(m_agent.Relay().ClientBytes()));
  EXPECT_EQ(Hex(WireBytes().Int(1)), Hex(m_agent.Relay().ServerBytes()));

  ASSERT_EQ(1u, m_handler.received.size());
  const VirstatServerRequest& seen = m_handler.received[0];
  EXPECT_EQ(4, seen.version);
  EXPECT_EQ("proxy", seen.name);
  EXPECT_EQ(objects, seen.objects);
  EXPECT_EQ(urls, seen.urls);
  // The handler receives a non-negative handle for the connection the request came in on.
  EXPECT_GE(seen.handle, 0);
  for (const char* line :
       {"ipc DEBUG StatClient: sending an update for 2 blocked objects",
        "ipc DEBUG StatClient: sending an update for 2 blocked url",
        "ipc DEBUG StatServer: got info about 2 blocked objects",
        "ipc DEBUG StatServer: got info about 2 blocked url",
        "ipc DEBUG QxVirstatClient: got result code -> 1"}) {
    EXPECT_TRUE(log.HasLineEndingWith(line)) << line;
  }
}

TEST_F(VirstatTest, VersionThreeCarriesNoUrls) {
  RawClient client(m_agent.AgentPath());
  // A version 3 body stops after the objects, with no URL count at all.
  client.Send(kVirstatId + WireBytes().Int(3).Str("old").Int(1).Str("/o").Int(9).Bytes());
  // The agent accepts the old version and answers the integer 1, read as four bytes.
  EXPECT_EQ(Hex(WireBytes().Int(1)), Hex(client.Read(4)));
  ASSERT_EQ(1u, m_handler.received.size());
  EXPECT_EQ(3, m_handler.received[0].version);
  EXPECT_EQ((VirstatObjects{{"/o", 9}}), m_handler.received[0].objects);
  EXPECT_TRUE(m_handler.received[0].urls.empty());
}

TEST_F(VirstatTest, UnsupportedVersionsAreRefusedWithoutAnAnswer) {
  // Versions above, below and negative are all refused; only 3 and 4 pass.
  for (const int32_t version : {5, 2, -1}) {
    SCOPED_TRACE(version);
    SyslogCapture log;
    RawClient client(m_agent.AgentPath());
    client.Send(kVirstatId + WireBytes().Int(version).Str("n").Int(0).Int(0).Bytes());
    // The agent closes the connection without writing an answer.
    EXPECT_TRUE(client.WaitClosed());
    // The warning names the received version and gives 4 as the supported one, although 3 is
    // accepted too.
    const std::string text = "StatServer: got unsupported version(" +
                             std::to_string(version) +
                             ") of stat-proto, supported version -> 4";
    EXPECT_TRUE(log.HasLineEndingWith("ipc WARN " + text))
        << ::testing::PrintToString(log.Texts());
  }
  EXPECT_TRUE(m_handler.received.empty());
}

TEST_F(VirstatTest, HostileCountsEndTheExchange) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Each body stops short after its bad count. A negative count must end the read, and so must
  // 0x7fffffff followed by a single entry.
  const std::vector<Case> cases = {
      {"negative objects", WireBytes().Int(4).Str("n").Int(-1)},
      {"negative urls", WireBytes().Int(4).Str("n").Int(0).Int(-3)},
      {"negative url strings", WireBytes().Int(4).Str("n").Int(0).Int(1).Str("u").Int(-1)},
      {"huge objects", WireBytes().Int(4).Str("n").Int(0x7fffffff).Str("/a").Int(1)},
      {"huge url strings",
       WireBytes().Int(4).Str("n").Int(0).Int(1).Str("u").Int(0x7fffffff).Str("s")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(m_agent.AgentPath());
    client.Send(kVirstatId + c.body);
    // The half-close tells the agent no more bytes are coming, so it must stop on the short body;
    // an empty read shows no answer was written.
    client.CloseWrite();
    EXPECT_EQ("", client.Read(4));
  }
  EXPECT_TRUE(m_handler.received.empty());
}

TEST(VirstatClientTest, AnswerZeroFailsTheExchange) {
  ScratchDir dir;
  // The request is version 4 with name "n" and empty object and URL lists; the peer reads exactly
  // this length and answers 0.
  const std::string request = kVirstatId + WireBytes().Int(4).Str("n").Int(0).Int(0).Bytes();
  ScriptedPeer peer(dir / "peer.sock", {PeerScript{request.size(), WireBytes().Int(0), false}});
  auto session = test_support::OpenAgentSession(dir / "peer.sock");
  const VirstatObjects objects;
  const VirstatUrls urls;
  QxVirstatClient client("n", objects, urls);
  // An answer of 0 makes the client's exchange fail even though the request was sent whole.
  EXPECT_FALSE(test_support::RunExchange(*session, client));
  ASSERT_EQ(1u, peer.Requests().size());
  EXPECT_EQ(Hex(request), Hex(peer.Requests()[0]));
}

}  // namespace
}  // namespace quvex
