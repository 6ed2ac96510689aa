// The statistics protocols end to end against the stand-in agent process:
// every exchange recorded as one line, several protocols in sequence on one
// persistent connection, and the refuse, drop and delay fault modes.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "ipc/protocols/qx_config_store_protocol.h"
#include "ipc/protocols/qx_globalstat_protocol.h"
#include "ipc/protocols/qx_virstat_ex_protocol.h"
#include "ipc/protocols/qx_virstat_protocol.h"
#include "protocols/support/agent_loopback.h"
#include "protocols/support/agent_standin_process.h"

namespace quvex {
namespace {

using mobex::GlobalstatPairs;
using mobex::QxGlobalstatClient;
using mobex::QxVirstatClient;
using mobex::QxVirstatExClient;
using mobex::VirstatExRecord;
using mobex::VirstatExRecords;
using test_support::AgentStandinProcess;

// Only code 18 is non-zero, so the recorded line shows 18=3 among 44 zeros.
GlobalstatPairs Counters() {
  GlobalstatPairs pairs;
  for (int32_t code = 0; code < 45; ++code) pairs.emplace_back(code, code == 18 ? 3 : 0);
  return pairs;
}

// The path holds a blank and double quotes to show how the agent's record escapes them. number is
// left at its default, which is recorded as 0.
VirstatExRecords Infections() {
  VirstatExRecord record;
  record.object = "/media/nss/VOL1/a \"b\".exe";
  record.user = "admin";
  record.virus = "EICAR-Test-File";
  record.infection_type = 1;
  record.treatment = 4;
  return {record};
}

TEST(StatStandinTest, EveryExchangeIsRecordedOnOnePersistentConnection) {
  // With no options the agent accepts every exchange.
  AgentStandinProcess agent("", {});
  ASSERT_TRUE(agent.Started());
  auto session = test_support::OpenAgentSession(agent.SocketPath());

  const GlobalstatPairs counters = Counters();
  QxGlobalstatClient totals(counters);
  ASSERT_TRUE(test_support::RunExchange(*session, totals));
  EXPECT_TRUE(totals.GetResult());

  const VirstatExRecords infections = Infections();
  QxVirstatExClient records(infections);
  ASSERT_TRUE(test_support::RunExchange(*session, records));

  // An empty update is still a full exchange and gets its own record with records=0.
  const VirstatExRecords none;
  QxVirstatExClient empty(none);
  ASSERT_TRUE(test_support::RunExchange(*session, empty));

  const mobex::VirstatObjects objects = {{"/x", 2}};
  const mobex::VirstatUrls urls = {{"http://u/", {"a"}}};
  QxVirstatClient blocked("proxy", objects, urls);
  ASSERT_TRUE(test_support::RunExchange(*session, blocked));

  mobex::QxConfigStoreClient store(108, "quvex-nss", 77, {{"K/k", "v"}});
  ASSERT_TRUE(test_support::RunExchange(*session, store));

  // Builds " 0=0 1=0 ... 18=3 ... 44=0" to match the counters line.
  std::string zeros;
  for (int code = 0; code < 45; ++code) {
    zeros += " " + std::to_string(code) + "=" + (code == 18 ? "3" : "0");
  }
  // There is one line per exchange, in sending order, and all five went over the same session.
  // reply=1 or code=1 marks the agent's acceptance.
  const std::vector<std::string> expected = {
      "globalstat pairs=45" + zeros + " reply=1",
      "virstatex records=1 {object=\"/media/nss/VOL1/a \\\"b\\\".exe\" number=0 "
      "user=\"admin\" virus=\"EICAR-Test-File\" type=1 treatment=4} reply=1",
      "virstatex records=0 reply=1",
      "virstat version=4 name=\"proxy\" objects=1 \"/x\"=2 urls=1 "
      "\"http://u/\"=[\"a\"] reply=1",
      "store kind=108 component=\"quvex-nss\" pid=77 values=1 \"K/k\"=\"v\" code=1",
  };
  EXPECT_EQ(expected, agent.Records());
}

TEST(StatStandinTest, RefusingAgent) {
  // The listed protocols are refused, and their recorded lines end in reply=0.
  AgentStandinProcess agent("", {"--refuse", "globalstat,virstatex,virstat"});
  ASSERT_TRUE(agent.Started());
  auto session = test_support::OpenAgentSession(agent.SocketPath());

  // The counters' refusal is an answer: the exchange succeeds.
  const GlobalstatPairs counters = Counters();
  QxGlobalstatClient totals(counters);
  ASSERT_TRUE(test_support::RunExchange(*session, totals));
  EXPECT_FALSE(totals.GetResult());

  // The records' refusal fails the exchange; the connection is replaced.
  const VirstatExRecords none;
  QxVirstatExClient empty(none);
  // The records refusal returns false rather than throwing, and the next exchange still runs on
  // the same session.
  EXPECT_FALSE(test_support::RunExchange(*session, empty));
  const mobex::VirstatObjects objects;
  const mobex::VirstatUrls urls;
  QxVirstatClient blocked("n", objects, urls);
  EXPECT_FALSE(test_support::RunExchange(*session, blocked));

  EXPECT_TRUE(agent.WaitForRecord("globalstat pairs=45"));
  EXPECT_TRUE(agent.WaitForRecord("virstatex records=0 reply=0"));
  // The refused virstat request shows empty lists as zero counts, objects=0 urls=0.
  EXPECT_TRUE(agent.WaitForRecord("virstat version=4 name=\"n\" objects=0 urls=0 reply=0"));
}

TEST(StatStandinTest, DroppedAndDelayedUpdates) {
  // virstatex exchanges are read but never answered, and globalstat answers are held back 300 ms.
  AgentStandinProcess agent("", {"--drop", "virstatex", "--delay", "300",
                                 "--delay-on", "globalstat"});
  ASSERT_TRUE(agent.Started());
  auto session = test_support::OpenAgentSession(agent.SocketPath());

  const VirstatExRecords none;
  QxVirstatExClient dropped(none);
  bool ok = true;
  // A dropped answer may end the exchange with false or with an exception; either counts as a
  // failure.
  try {
    ok = test_support::RunExchange(*session, dropped);
  } catch (const std::exception&) {
    ok = false;
  }
  EXPECT_FALSE(ok);

  const GlobalstatPairs counters = Counters();
  QxGlobalstatClient totals(counters);
  // The monotonic clock keeps a wall-clock change from shortening the measured interval.
  const auto started = std::chrono::steady_clock::now();
  // The counters go out after the dropped exchange on the same session, which must still deliver
  // them.
  ASSERT_TRUE(test_support::RunExchange(*session, totals));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_TRUE(totals.GetResult());
  // The agent records the unanswered exchange with reply=dropped.
  EXPECT_TRUE(agent.WaitForRecord("virstatex records=0 reply=dropped"));
}

}  // namespace
}  // namespace quvex
