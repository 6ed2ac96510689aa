// The initializer base in-process: the texts of a failed initialisation, the
// suspension of connections that do not halt at once, and the pause check
// outside pool threads.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "framework/conf_holder_shared.h"
#include "framework/conf_loader.h"
#include "framework/initialize_interface.h"
#include "framework/pool_params.h"
#include "sessions/support/test_server.h"
#include "standins/testdaemon/job_pool.h"

namespace {

using quvex::InitializeInterface;

// Upper bound for each WaitUntil in the pause test, so a worker that never moves fails the test
// instead of hanging it.
constexpr std::chrono::seconds kPatience{10};

// Suspend answers from a script (the last answer repeats).
class ScriptedConnection : public Connection::BlockingConnection {
 public:
  explicit ScriptedConnection(std::vector<bool> answers) : m_answers(std::move(answers)) {}
  bool Suspend(int seconds) override {
    m_asked.push_back(seconds);
    // Calls so far, capped at the script length, minus one, so the last answer repeats: with the
    // script {false, true}, the third call gives min(3, 2) - 1 = 1 and returns true.
    const std::size_t at = std::min(m_asked.size(), m_answers.size()) - 1;
    return m_answers[at];
  }
  bool Resume() override {
    ++m_resumed;
    return true;
  }
  // Every bound passed to Suspend, in call order; the tests read its size for the number of
  // attempts and its front for the first bound.
  std::vector<int> m_asked;
  int m_resumed = 0;

 private:
  std::vector<bool> m_answers;
};

// Initialize runs a scripted action.
class ScriptedInitializer : public InitializeInterface {
 public:
  ScriptedInitializer(const boost::shared_ptr<quvex::ConfLoader>& loader, const connection_ptr& connection)
      : InitializeInterface(loader, connection, boost::make_shared<testdaemon::JobPool>()) {}
  // Returns whatever m_action returns or lets its exception escape, so m_action must be set before
  // DoInitialize runs.
  bool Initialize() override { return m_action(); }
  std::function<bool()> m_action;
};

class RunInitializerTest : public ::testing::Test {
 protected:
  // m_holder is declared before m_loader, so the holder already exists when the loader receives
  // its address.
  RunInitializerTest() : m_loader(new quvex::ConfLoader(&m_holder, 1)) {}
  quvex::ConfHolderShared m_holder;
  boost::shared_ptr<quvex::ConfLoader> m_loader;
};

TEST_F(RunInitializerTest, FailedInitialisationBecomesOneInvalidArgument) {
  namespace fs = boost::filesystem;
  const fs::filesystem_error one_path("cannot open", fs::path("/a"),
                                      boost::system::error_code(ENOENT, boost::system::system_category()));
  const fs::filesystem_error two_paths("cannot copy", fs::path("/a"), fs::path("/b"),
                                       boost::system::error_code(ENOENT, boost::system::system_category()));
  // The what() texts are captured so that the expected messages can embed them exactly as the
  // framework will.
  const std::string one = one_path.what();
  const std::string two = two_paths.what();
  struct Case {
    const char* name;
    std::function<bool()> action;
    std::string message;
  };
  // A false result gives "see above", a std::exception gives its what(), and a filesystem_error
  // gives what(), then its paths separated by spaces, then " - " and what() again; for two paths
  // that is prefix + two + " /a /b - " + two.
  const Case cases[] = {
      {"false", [] { return false; }, "error in program initializing: see above"},
      {"std::exception", []() -> bool { throw std::runtime_error("no scanner"); },
       "error in program initializing: no scanner"},
      {"file system, one path", [&]() -> bool { throw one_path; },
       "error in program initializing: " + one + " /a - " + one},
      {"file system, two paths", [&]() -> bool { throw two_paths; },
       "error in program initializing: " + two + " /a /b - " + two},
  };
  // One initializer with an empty connection serves every case; only m_action changes between
  // them.
  ScriptedInitializer initializer(m_loader, InitializeInterface::connection_ptr());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    initializer.m_action = c.action;
    try {
      initializer.DoInitialize();
      // Reached only if DoInitialize returned instead of throwing.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.message, e.what());
    }
  }
  // An exception not derived from std::exception passes through unchanged rather than becoming an
  // invalid_argument.
  initializer.m_action = []() -> bool { throw 7; };
  EXPECT_THROW(initializer.DoInitialize(), int);  // not a std::exception: unchanged
}

TEST_F(RunInitializerTest, SuspensionIsRepeatedUntilTheConnectionHalts) {
  struct Case {
    const char* name;
    std::vector<bool> answers;
    int seconds;
    bool halted;
    std::size_t min_calls;
    std::size_t max_calls;
  };
  // Each case gives the answer script, the bound, the expected result and the allowed range of
  // Suspend calls; "never halts" with a one-second bound must give up after 2 to 100 attempts.
  const Case cases[] = {
      {"halts at once", {true}, 5, true, 1, 1},
      {"halts at the third", {false, false, true}, 5, true, 3, 3},
      {"no bound", {false, true}, 0, true, 2, 2},
      {"never halts", {false}, 1, false, 2, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = boost::make_shared<ScriptedConnection>(c.answers);
    ScriptedInitializer initializer(m_loader, connection);
    EXPECT_EQ(c.halted, initializer.StopConnections(c.seconds));
    ASSERT_GE(connection->m_asked.size(), c.min_calls);
    EXPECT_LE(connection->m_asked.size(), c.max_calls);
    // The first attempt receives the caller's bound unchanged.
    EXPECT_EQ(c.seconds, connection->m_asked.front());
    initializer.StartConnections();
    // Resume is called exactly once, however many Suspend attempts were made.
    EXPECT_EQ(1, connection->m_resumed);
  }
}

// While a reload holds a pool's worker at the pause check, a thread of no
// pool (a collector, the signal loop) passes the same check: holding it
// could stop the very thread that is to release the pools.
TEST_F(RunInitializerTest, PauseCheckPassesThreadsOutsidePools) {
  auto pool = boost::make_shared<testdaemon::JobPool>();
  // "1-1" gives a single thread, so the pushed item is the only worker the block can hold.
  pool->Init(quvex::base::Log, QxThreadsPool::Params::Parse("1-1", 120, nullptr));
  ScriptedInitializer initializer(m_loader, InitializeInterface::connection_ptr());
  initializer.AddPool(pool);
  std::atomic<bool> worker_passed{false};
  pool->Push([&] {
    // A worker in the middle of its item, like one in a socket wait.
    quvex::test::WaitUntil([&] { return pool->IsBlocked(); }, kPatience);
    InitializeInterface::check_for_pause();
    worker_passed = true;
  });
  // The item must be running before BlockPools, otherwise nothing is in the pool to hold.
  ASSERT_TRUE(quvex::test::WaitUntil([&] { return pool->GetBusyThreads() == 1; }, kPatience));
  initializer.BlockPools(false);  // returns once the worker is held
  EXPECT_FALSE(worker_passed) << "the pool's own worker is held";

  std::atomic<bool> outside_passed{false};
  std::thread outside([&] {
    InitializeInterface::check_for_pause();
    outside_passed = true;
  });
  // The outside thread must pass the same check while the pool is still blocked.
  EXPECT_TRUE(quvex::test::WaitUntil([&] { return outside_passed.load(); }, kPatience));
  EXPECT_FALSE(worker_passed) << "the worker is still held";
  // Releasing the pool is what lets the held worker finish; the outside thread has already passed.
  initializer.UnblockPools();
  outside.join();
  EXPECT_TRUE(quvex::test::WaitUntil([&] { return worker_passed.load(); }, kPatience));
}

}  // namespace
