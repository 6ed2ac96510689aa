// Statistics updates from many threads over one agent session, as the
// daemon's workers send infection records while the main thread exports the
// counters: every exchange arrives once and whole, with one pooled connection
// (the agent session's setting) and with several.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/protocols/qx_globalstat_protocol.h"
#include "ipc/protocols/qx_virstat_ex_protocol.h"
#include "ipc/sessions/conn_settings.h"
#include "ipc/sessions/qx_pool_persistent_client.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"
#include "protocols/support/agent_loopback.h"

namespace quvex {
namespace {

using mobex::GlobalstatPairs;
using mobex::GlobalstatServerRequest;
using mobex::QxGlobalstatClient;
using mobex::QxGlobalstatServer;
using mobex::QxVirstatExClient;
using mobex::QxVirstatExServer;
using mobex::VirstatExRecord;
using mobex::VirstatExRecords;
using mobex::VirstatExServerRequest;

// Four workers each send 25 updates, 100 exchanges carrying 200 records, while the main thread's
// ten counter exports run alongside them.
constexpr int kThreads = 4;
constexpr int kUpdatesPerThread = 25;

TEST(StatConcurrencyTest, ConcurrentUpdatesArriveOnceAndWhole) {
  // With one pooled connection every thread must take turns on it; with four, exchanges can run
  // side by side.
  for (const int max_connections : {1, 4}) {
    SCOPED_TRACE(max_connections);
    std::atomic<int> records_seen(0);
    std::atomic<int> malformed(0);
    std::atomic<int> totals_seen(0);
    QxVirstatExServer records_server([&](const VirstatExServerRequest& request) {
      for (const VirstatExRecord& record : request.records) {
        // An object that does not match its own user shows fields from two exchanges mixed
        // together.
        if (record.object != "/f/" + record.user || record.virus != "V") ++malformed;
        ++records_seen;
      }
    });
    QxGlobalstatServer totals_server([&](const GlobalstatServerRequest& request) {
      // Any count other than the 45 pairs sent means a counters message was cut short or merged
      // with another.
      if (request.pairs.size() != 45) ++malformed;
      ++totals_seen;
      return true;
    });
    test_support::AgentLoopback agent;
    agent.Register(&records_server);
    agent.Register(&totals_server);
    agent.Start();

    // One session is shared by every thread; the pool manager opens connections up to the limit
    // passed in ConnSettings.
    ipc::QxClientSession session(std::make_shared<ipc::QxPersistentClientPoolManager>(
        patterns::QxSingleton<ipc::QxIpcFactory>::Instance()));
    session.Open("local:" + agent.AgentPath(), ipc::ConnSettings(1, max_connections, 0, false));

    std::atomic<int> failures(0);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      // Capturing by reference shares the session and the atomics. t is copied, so each thread has
      // its own prefix and every user string stays unique.
      workers.emplace_back([&, t] {
        for (int i = 0; i < kUpdatesPerThread; ++i) {
          VirstatExRecord record;
          record.user = std::to_string(t) + "-" + std::to_string(i);
          record.object = "/f/" + record.user;
          record.virus = "V";
          // Each exchange carries the record twice, hence the factor 2 in the expected total.
          const VirstatExRecords records = {record, record};
          QxVirstatExClient client(records);
          if (!test_support::RunExchange(session, client, 30)) ++failures;
        }
      });
    }
    GlobalstatPairs pairs;
    for (int32_t code = 0; code < 45; ++code) pairs.emplace_back(code, code);
    for (int i = 0; i < 10; ++i) {
      QxGlobalstatClient totals(pairs);
      EXPECT_TRUE(test_support::RunExchange(session, totals, 30));
    }
    // Joining before the checks leaves no worker exchange in flight when the totals are read.
    for (std::thread& worker : workers) worker.join();

    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, malformed.load());
    EXPECT_EQ(2 * kThreads * kUpdatesPerThread, records_seen.load());
    EXPECT_EQ(10, totals_seen.load());
  }
}

}  // namespace
}  // namespace quvex
