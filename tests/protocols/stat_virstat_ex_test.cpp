// The extended statistics protocol (8211): infection records, the empty
// update the daemon sends for a reply without infections, and a refusing
// agent, which fails the exchange and costs the connection.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "ipc/protocols/qx_virstat_ex_protocol.h"
#include "protocols/support/agent_loopback.h"
#include "protocols/support/agent_wire_peers.h"

namespace quvex {
namespace mobex {

// Field by field, for comparing what the agent received with what was sent.
bool operator==(const VirstatExRecord& a, const VirstatExRecord& b) {
  // It is declared in mobex, the records' namespace, so argument-dependent lookup finds it when
  // std::vector's == compares elements, as in handler.received[0] == records.
  return a.object == b.object && a.number == b.number && a.user == b.user &&
         a.virus == b.virus && a.infection_type == b.infection_type &&
         a.treatment == b.treatment;
}

}  // namespace mobex

namespace {

using mobex::QxVirstatExClient;
using mobex::QxVirstatExServer;
using mobex::VirstatExRecord;
using mobex::VirstatExRecords;
using mobex::VirstatExServerRequest;
using test_support::AgentLoopback;
using test_support::Hex;
using test_support::PeerScript;
using test_support::RawClient;
using test_support::ScratchDir;
using test_support::ScriptedPeer;
using test_support::SyslogCapture;
using test_support::WireBytes;

// The protocol id is written as one wire integer ahead of every request.
const std::string kVirstatExId = WireBytes().Int(8211);

// The handler returns nothing, so the answer is the server's; with this handler the agent answers
// 1.
struct RecordsAgent {
  void operator()(const VirstatExServerRequest& request) {
    received.push_back(request.records);
  }
  std::vector<VirstatExRecords> received;
};

// number is always 0 here, so the expected wire image carries a zero integer in that slot.
VirstatExRecord Record(const std::string& object, const std::string& user,
                       const std::string& virus, int32_t type, int32_t treatment) {
  VirstatExRecord record;
  record.object = object;
  record.number = 0;
  record.user = user;
  record.virus = virus;
  record.infection_type = type;
  record.treatment = treatment;
  return record;
}

TEST(VirstatExTest, RecordsTravelInFieldOrder) {
  RecordsAgent handler;
  QxVirstatExServer server(boost::ref(handler));
  AgentLoopback agent;
  agent.Register(&server);
  agent.Start();
  SyslogCapture log;

  // The second record has a blank and a newline in its path, an empty user and a negative
  // treatment, and all of these must arrive unchanged.
  const VirstatExRecords records = {
      Record("/media/nss/VOL1/a.exe", "cn=admin.o=org", "EICAR-Test-File", 1, 2),
      Record("/media/nss/VOL1/dir with blank/b\nc", "", "Joke.Ha", 6, -1)};
  QxVirstatExClient client(records);
  ASSERT_TRUE(test_support::RunExchange(agent.Session(), client));

  // The expected wire image is the id and the record count, then, per record, object, number,
  // user, virus, type and treatment in that order.
  WireBytes request;
  request.Raw(kVirstatExId).Int(2);
  for (const VirstatExRecord& r : records) {
    request.Str(r.object).Int(r.number).Str(r.user).Str(r.virus)
        .Int(r.infection_type).Int(r.treatment);
  }
  EXPECT_EQ(Hex(request), Hex(agent.Relay().ClientBytes()));
  EXPECT_EQ(Hex(WireBytes().Int(1)), Hex(agent.Relay().ServerBytes()));
  ASSERT_EQ(1u, handler.received.size());
  EXPECT_TRUE(handler.received[0] == records);
  EXPECT_TRUE(log.HasLineEndingWith(
      "ipc DEBUG VirstatExClient: sending an update for 2 infected objects"));
  // The server's log line says blocked objects even for these infection records.
  EXPECT_TRUE(log.HasLineEndingWith("ipc DEBUG StatServer: got info about 2 blocked objects"));
  EXPECT_TRUE(log.HasLineEndingWith("ipc DEBUG QxVirstatExClient: got result code -> 1"));
}

TEST(VirstatExTest, ZeroRecordsAreOneIntegerAfterTheId) {
  RecordsAgent handler;
  QxVirstatExServer server(boost::ref(handler));
  AgentLoopback agent;
  agent.Register(&server);
  agent.Start();

  const VirstatExRecords none;
  QxVirstatExClient client(none);
  ASSERT_TRUE(test_support::RunExchange(agent.Session(), client));
  // Zero records are the id plus a single count of 0 with nothing after it, yet the handler is
  // still called with an empty list.
  EXPECT_EQ(Hex(WireBytes().Raw(kVirstatExId).Int(0)), Hex(agent.Relay().ClientBytes()));
  ASSERT_EQ(1u, handler.received.size());
  EXPECT_TRUE(handler.received[0].empty());
}

TEST(VirstatExTest, RefusingAgentFailsTheExchangeAndTheConnectionIsClosed) {
  ScratchDir dir;
  const std::string request = kVirstatExId + WireBytes().Int(0).Bytes();
  // The peer reads exactly one request's length, answers the integer 0 and keeps its end open.
  ScriptedPeer peer(dir / "peer.sock",
                    {PeerScript{request.size(), WireBytes().Int(0), false}});
  auto session = test_support::OpenAgentSession(dir / "peer.sock");

  const VirstatExRecords none;
  QxVirstatExClient client(none);
  EXPECT_FALSE(test_support::RunExchange(*session, client));
  ASSERT_EQ(1u, peer.Requests().size());
  EXPECT_EQ(Hex(request), Hex(peer.Requests()[0]));
  // The peer kept its side open: only the client can have closed it.
  for (int i = 0; i < 500 && peer.ConnectionsClosedByClient() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(1, peer.ConnectionsClosedByClient());

  // The next update goes out on a new connection.
  QxVirstatExClient again(none);
  // The peer answers 0 again, so this exchange fails too. Two requests and at least two accepted
  // connections show it went over a new connection.
  EXPECT_FALSE(test_support::RunExchange(*session, again));
  EXPECT_EQ(2u, peer.Requests().size());
  EXPECT_GE(peer.ConnectionsAccepted(), 2);
}

TEST(VirstatExTest, HostileRecordCountsEndTheExchange) {
  RecordsAgent handler;
  QxVirstatExServer server(boost::ref(handler));
  AgentLoopback agent;
  agent.Register(&server);
  agent.Start();

  // One count is negative and one is far larger than the bytes that follow; each is sent with only
  // part of a record.
  for (const int32_t count : {-7, 0x7fffffff}) {
    SCOPED_TRACE(count);
    RawClient hostile(agent.AgentPath());
    hostile.Send(kVirstatExId + WireBytes().Int(count).Str("/x").Int(0).Bytes());
    // After the half-close the agent sees end of input instead of waiting for more bytes. An empty
    // read means it closed without answering.
    hostile.CloseWrite();
    EXPECT_EQ("", hostile.Read(4));
  }
  // The handler never ran for either hostile message.
  EXPECT_TRUE(handler.received.empty());

  const VirstatExRecords one = {Record("/f", "u", "v", 1, 0)};
  QxVirstatExClient client(one);
  // A normal update still succeeds, so the agent kept serving after the hostile input.
  EXPECT_TRUE(test_support::RunExchange(agent.Session(), client));
}

}  // namespace
}  // namespace quvex
