// Sessions shared by many threads: growth and reuse of pooled connections,
// deadlines while every connection is busy, suspend/resume/close with
// waiting borrowers, and teardown while borrowers are in every phase.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "sessions/support/log_capture.h"
#include "sessions/support/session_helpers.h"
#include "sessions/support/test_protocol.h"
#include "sessions/support/test_server.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"

namespace quvex {
namespace ipc {
namespace {

using test::DeadlineIn;
using test::ElapsedMs;
using test::OpenClientSession;
using test::TestProtocol;
using test::TestServer;
using test::WaitUntil;

constexpr int kId = 8211;
constexpr auto kPatience = std::chrono::seconds(10);

class SessionsConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keep the log quiet: the threaded tests make many lines.
    base::IpcLog().SetLevel(base::kLogWarn);
    test::LogCapture::Start();
  }
  void TearDown() override { base::IpcLog().SetLevel(base::kLogDebug); }
};

// What one borrower thread saw.
struct Outcome {
  std::atomic<int> succeeded{0};
  std::atomic<int> timedOut{0};
  std::atomic<int> canceled{0};
  std::atomic<int> other{0};
  std::mutex lock;
  std::vector<std::string> texts;

  void Record(const std::function<bool()>& call) {
    try {
      if (call()) {
        ++succeeded;
      } else {
        ++other;
      }
    } catch (const base::QxTimedOut& e) {
      ++timedOut;
      Keep(e.what());
    } catch (const base::QxThreadCanceled& e) {
      ++canceled;
      Keep(e.what());
    } catch (const std::exception& e) {
      ++other;
      Keep(e.what());
    }
  }
  void Keep(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    texts.push_back(text);
  }
  std::string Texts() {
    std::lock_guard<std::mutex> guard(lock);
    std::string all;
    for (const std::string& text : texts) all += text + "\n";
    return all;
  }
};

class ConcurrentBorrowersTest
    : public SessionsConcurrencyTest,
      public ::testing::WithParamInterface<int> {};

TEST_P(ConcurrentBorrowersTest, EveryCallSucceedsAndConnectionsAreReused) {
  const int threads = GetParam();
  constexpr int kCallsPerThread = 8;
  TestServer server(kId);
  server.SetReplyDelay(std::chrono::milliseconds(20));
  auto client = OpenClientSession(server.Spec(), ConnSettings(2, 0, 30));

  Outcome outcome;
  std::atomic<int> wrongReplies{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const std::string message = std::to_string(t) + "/" + std::to_string(i);
        outcome.Record([&] {
          TestProtocol protocol(kId, message);
          const bool ok =
              client.session->Execute(&protocol, DeadlineIn(20000));
          if (ok && protocol.Reply() != "re:" + message) ++wrongReplies;
          return ok;
        });
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  EXPECT_EQ(threads * kCallsPerThread, outcome.succeeded) << outcome.Texts();
  EXPECT_EQ(0, outcome.timedOut);
  EXPECT_EQ(0, wrongReplies);
  EXPECT_EQ(threads * kCallsPerThread, server.Requests());
  // Grown one connection at a time while all were busy, and reused
  // afterwards. A borrower that asked for one more connection may be served
  // by a released one before the new one is made, which then waits in the
  // pool; so the pool can end a little above the number of borrowers, but
  // never near one connection per call.
  EXPECT_GE(server.Accepted(), 2);
  EXPECT_LE(server.Accepted(), 2 * threads);
  EXPECT_LE(client.pool->TotalConnections(), 2 * threads);
  if (threads > 2) {
    EXPECT_GT(client.pool->TotalConnections(), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Borrowers, ConcurrentBorrowersTest,
                         ::testing::Values(2, 5, 20));

// Runs one slow exchange on the only connection of the session, in a thread
// of its own, and returns once the server has received it.
std::thread HoldTheOnlyConnection(const test::ClientSession& client,
                                  TestServer& server, Outcome& outcome) {
  const int before = server.Requests();
  std::thread holder([&client, &outcome] {
    outcome.Record([&] {
      TestProtocol protocol(kId, "slow");
      return client.session->Execute(&protocol, DeadlineIn(20000));
    });
  });
  WaitUntil([&] { return server.Requests() > before; }, kPatience);
  return holder;
}

TEST_F(SessionsConcurrencyTest, DeadlinesWhileEveryConnectionIsBusy) {
  struct Case {
    const char* name;
    int acquireMs;     // < 0: infinite
    int deadlineMs;    // < 0: undefined deadline
    bool expectTimeout;
    long minMs;           // from the waiter's call
    long minSinceHoldMs;  // from before the holder's call
    long maxMs;
  };
  const Case cases[] = {
      {"acquire timeout first", 300, 5000, true, 250, 0, 1500},
      {"caller deadline first", 5000, 300, true, 250, 0, 1500},
      // The release comes with the holder's reply, 1200 ms after its request,
      // however late the waiter itself was to call.
      {"undefined deadline waits for the release", -1, -1, false, 0, 1150, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(kId);
    server.SetReplyDelay(std::chrono::milliseconds(1200));
    auto client =
        OpenClientSession(server.Spec(), ConnSettings(1, 1, 0), c.acquireMs);
    Outcome holding;
    const auto hold_start = std::chrono::steady_clock::now();
    std::thread holder = HoldTheOnlyConnection(client, server, holding);

    Outcome waiting;
    const auto start = std::chrono::steady_clock::now();
    waiting.Record([&] {
      TestProtocol protocol(kId, "waiting");
      const base::QxTime deadline =
          c.deadlineMs < 0 ? base::QxTime(base::kDeadlineInfinite)
                           : base::QxTime(DeadlineIn(c.deadlineMs));
      return client.session->Execute(&protocol, deadline);
    });
    const long elapsed = ElapsedMs(start);
    const long since_hold = ElapsedMs(hold_start);
    holder.join();

    EXPECT_EQ(1, holding.succeeded) << holding.Texts();
    EXPECT_EQ(c.expectTimeout ? 1 : 0, waiting.timedOut) << waiting.Texts();
    EXPECT_EQ(c.expectTimeout ? 0 : 1, waiting.succeeded) << waiting.Texts();
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_GE(since_hold, c.minSinceHoldMs);
    EXPECT_LE(elapsed, c.maxMs);
  }
}

// Starts `count` borrowers that each run one exchange.
// `entered` (when given) counts the borrowers that are about to call.
std::vector<std::thread> StartBorrowers(const test::ClientSession& client,
                                        int count, Outcome& outcome,
                                        int deadlineMs = 20000,
                                        std::atomic<int>* entered = nullptr) {
  std::vector<std::thread> borrowers;
  for (int i = 0; i < count; ++i) {
    borrowers.emplace_back([&client, &outcome, deadlineMs, entered] {
      outcome.Record([&] {
        TestProtocol protocol(kId, "borrower");
        if (entered != nullptr) ++*entered;
        return client.session->Execute(&protocol, DeadlineIn(deadlineMs));
      });
    });
  }
  return borrowers;
}

// Lets borrowers that have counted themselves in get inside Execute before
// the session is deleted under them.
void LetThemWait(std::atomic<int>& entered, int count) {
  WaitUntil([&] { return entered == count; }, kPatience);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) thread.join();
}

TEST_F(SessionsConcurrencyTest, ResumeLetsSuspendedBorrowersGoOn) {
  TestServer server(kId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 0, 30), 15000);
  client.session->Suspend();
  Outcome outcome;
  auto borrowers = StartBorrowers(client, 3, outcome);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0, server.Requests());
  const auto start = std::chrono::steady_clock::now();
  client.session->Resume();
  JoinAll(borrowers);
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_EQ(3, outcome.succeeded) << outcome.Texts();
}

TEST_F(SessionsConcurrencyTest, CloseWakesSuspendedAndWaitingBorrowers) {
  for (bool suspended : {true, false}) {
    SCOPED_TRACE(suspended ? "suspended" : "all connections busy");
    TestServer server(kId);
    server.SetReplyDelay(std::chrono::milliseconds(500));
    // No acquire timeout: only the close can end the waits.
    auto client = OpenClientSession(server.Spec(), ConnSettings(1, 1, 0), -1);
    Outcome holding;
    std::thread holder;
    if (suspended) {
      client.session->Suspend();
    } else {
      holder = HoldTheOnlyConnection(client, server, holding);
    }
    Outcome waiting;
    auto borrowers = StartBorrowers(client, 3, waiting, 60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    client.session->Close();
    JoinAll(borrowers);
    EXPECT_LT(ElapsedMs(start), 5000);
    if (holder.joinable()) holder.join();
    EXPECT_EQ(3, waiting.canceled) << waiting.Texts();
    EXPECT_EQ(std::string::npos, waiting.Texts().find("RefCounter"))
        << "the borrowers had started before the close";
    // Reopened, the session serves again.
    client.session->Open(server.Spec(), ConnSettings(1, 1, 0));
    server.SetReplyDelay(std::chrono::milliseconds(0));
    TestProtocol protocol(kId, "after");
    EXPECT_TRUE(client.session->Execute(&protocol, DeadlineIn(10000)));
  }
}

TEST_F(SessionsConcurrencyTest, DestroyingASessionWithBorrowersInEveryPhase) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent peer" : "slow peer");
    TestServer server(kId);
    // Slow enough that the exchange is still under way at the delete.
    server.SetReplyDelay(std::chrono::milliseconds(3000));
    auto pool = std::make_shared<QxPersistentClientPoolManager>(
        patterns::QxSingleton<QxIpcFactory>::Instance());
    // Owned here alone, so that the delete below destroys it while the
    // borrowers are still inside Execute.
    auto* session = new QxClientSession(pool);
    session->Open(server.Spec(), ConnSettings(1, 1, 0));
    test::ClientSession client{pool, std::shared_ptr<QxClientSession>(
                                         session, [](QxClientSession*) {})};

    if (silent) server.SetSilent(true);
    Outcome running;  // one in the exchange (60 s deadline when silent)
    std::thread holder = HoldTheOnlyConnection(client, server, running);
    Outcome waiting;  // waiting for the busy connection
    std::atomic<int> entered{0};
    auto waiters = StartBorrowers(client, 3, waiting, 60000, &entered);
    LetThemWait(entered, 3);

    const auto start = std::chrono::steady_clock::now();
    delete session;
    // Not held up by the exchange under way: it is cut short.
    EXPECT_LT(ElapsedMs(start), 2000);
    JoinAll(waiters);
    holder.join();

    EXPECT_EQ(3, waiting.canceled) << waiting.Texts();
    EXPECT_EQ(0, waiting.other) << waiting.Texts();
    // The exchange under way was cut short: a connection error.
    EXPECT_EQ(1, running.other + running.canceled) << running.Texts();
    EXPECT_EQ(0, running.timedOut) << running.Texts();
    EXPECT_TRUE(
        WaitUntil([&] { return server.OpenClients() == 0; }, kPatience));
  }
}

TEST_F(SessionsConcurrencyTest, DestroyingASuspendedSessionWakesItsWaiters) {
  TestServer server(kId);
  auto pool = std::make_shared<QxPersistentClientPoolManager>(
      patterns::QxSingleton<QxIpcFactory>::Instance());
  auto* session = new QxClientSession(pool);
  session->Open(server.Spec(), ConnSettings(1, 0, 0));
  session->Suspend();
  test::ClientSession client{pool, std::shared_ptr<QxClientSession>(
                                       session, [](QxClientSession*) {})};
  Outcome waiting;
  std::atomic<int> entered{0};
  auto waiters = StartBorrowers(client, 4, waiting, 60000, &entered);
  LetThemWait(entered, 4);
  const auto start = std::chrono::steady_clock::now();
  delete session;
  JoinAll(waiters);
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_EQ(4, waiting.canceled) << waiting.Texts();
  EXPECT_EQ(0, server.Requests());
  EXPECT_TRUE(WaitUntil([&] { return server.OpenClients() == 0; }, kPatience));
}

TEST_F(SessionsConcurrencyTest, ExtraConnectionsExpireAndThePermanentOneStays) {
  base::IpcLog().SetLevel(base::kLogDebug);  // the idle expiry's checks are seen in the log
  TestServer server(kId);
  server.HoldRepliesUntilRequests(2);  // both borrowers are busy at once
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 0, 1));
  Outcome outcome;
  auto borrowers = StartBorrowers(client, 2, outcome);
  JoinAll(borrowers);
  // Both connections are back in the pool: with an idle expiry, neither
  // would live beyond this moment.
  const auto bothExpired = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  ASSERT_EQ(2, outcome.succeeded) << outcome.Texts();
  EXPECT_EQ(2, server.Accepted());  // grown by one while both were busy
  // The extra one expires about a second after its exchange.
  ASSERT_TRUE(WaitUntil([&] { return server.OpenClients() == 1; }, kPatience));
  EXPECT_TRUE(WaitUntil([&] { return client.pool->WantedConnections() == 1; },
                        kPatience));
  EXPECT_EQ(1, client.pool->TotalConnections());

  // The permanent one never expires: a check of the idle expiries that
  // begins after both would have expired leaves it. Each check ends with
  // the line below; the second one seen from here began after the first had
  // ended. A resume asks the maintain thread for a pass, and its check.
  const std::string kChecked = "QxPersistentClientPoolManager: set timeout to ";
  std::this_thread::sleep_until(bothExpired);
  const int checks = test::LogCapture::Count(kChecked);
  EXPECT_TRUE(WaitUntil(
      [&] {
        client.pool->Resume();
        return test::LogCapture::Count(kChecked) >= checks + 2;
      },
      kPatience))
      << test::LogCapture::Dump();
  EXPECT_EQ(1, test::LogCapture::Count("Remove by timeout")) << test::LogCapture::Dump();
  EXPECT_EQ(1, client.pool->TotalConnections());
  EXPECT_EQ(2, server.Accepted());
}

// Whether the thread `thread` has written a line holding `text`.
bool LoggedBy(unsigned long thread, const std::string& text) {
  const std::string prefix = "[" + std::to_string(thread) + "] ";
  for (const std::string& line : test::LogCapture::Lines()) {
    if (line.compare(0, prefix.size(), prefix) == 0 && line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A cancel request reaches every waiter (it is broadcast); only the thread it
// names may end. The bystander's release waits until it has taken the
// request in, so that it had every chance to take it for its own.
TEST_F(SessionsConcurrencyTest, CancelRequestEndsOneWaiterOnly) {
  base::IpcLog().SetLevel(base::kLogDebug);  // the waits are seen in the log
  TestServer server(kId);
  // The holder's reply waits until the test lets it go: no second request
  // can come while the holder has the only connection.
  server.HoldRepliesUntilRequests(2);
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 1, 0), -1);
  Outcome holding;
  std::thread holder = HoldTheOnlyConnection(client, server, holding);

  std::atomic<unsigned long> targetId{0};
  std::atomic<unsigned long> bystanderId{0};
  Outcome target;
  Outcome bystander;
  std::thread targetThread([&] {
    targetId = static_cast<unsigned long>(pthread_self());
    target.Record([&] {
      TestProtocol protocol(kId, "target");
      return client.session->Execute(&protocol, DeadlineIn(20000));
    });
  });
  std::thread bystanderThread([&] {
    bystanderId = static_cast<unsigned long>(pthread_self());
    bystander.Record([&] {
      TestProtocol protocol(kId, "bystander");
      return client.session->Execute(&protocol, DeadlineIn(20000));
    });
  });
  const std::string kWaits = "_WaitReady: num=";
  EXPECT_TRUE(WaitUntil([&] { return targetId != 0 && LoggedBy(targetId, kWaits); }, kPatience))
      << test::LogCapture::Dump();
  EXPECT_TRUE(WaitUntil([&] { return bystanderId != 0 && LoggedBy(bystanderId, kWaits); },
                        kPatience))
      << test::LogCapture::Dump();
  EXPECT_TRUE(client.pool->CancelThread(0));
  EXPECT_TRUE(client.pool->CancelThread(targetId));
  targetThread.join();
  EXPECT_EQ(1, target.canceled) << target.Texts();
  EXPECT_NE(std::string::npos,
            target.Texts().find("PP-Manager::GetReady: thread has been canceled"))
      << target.Texts();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return LoggedBy(bystanderId, "got event for a cancelation of " +
                                         std::to_string(targetId) + " thread");
      },
      kPatience))
      << test::LogCapture::Dump();
  server.HoldRepliesUntilRequests(0);
  bystanderThread.join();
  holder.join();
  EXPECT_EQ(1, bystander.succeeded) << bystander.Texts();
  EXPECT_EQ(1, holding.succeeded) << holding.Texts();
}

TEST_F(SessionsConcurrencyTest, ClosingAndReopeningUnderLoad) {
  TestServer server(kId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 1, 0), 2000);
  std::atomic<bool> stop{false};
  Outcome outcome;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      while (!stop) {
        outcome.Record([&] {
          TestProtocol protocol(kId, "load");
          return client.session->Execute(&protocol, DeadlineIn(5000));
        });
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.session->Close();
    client.session->Open(server.Spec(), ConnSettings(1, 1, 0));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  JoinAll(workers);
  EXPECT_GT(outcome.succeeded, 0);
  EXPECT_EQ(0, outcome.other) << outcome.Texts();
  // Still exactly one connection wanted and made.
  EXPECT_TRUE(WaitUntil([&] { return server.OpenClients() == 1; }, kPatience));
  EXPECT_EQ(1, client.pool->TotalConnections());
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
