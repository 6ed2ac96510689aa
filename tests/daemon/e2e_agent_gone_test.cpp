// The daemon as a process whose control agent is gone while it runs: killed,
// its socket removed or left behind with nobody listening on it. A stop does
// not wait for it: the last statistics export fails at once with its ERROR
// line. A reload waits for it up to its deadline (--timeout), as the start
// does: an agent restarted meanwhile answers, and the daemon goes on; one
// gone for good fails the reload at that deadline with its FATAL line, which
// ends the daemon.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/support/e2e_scene.h"

namespace quvex {
namespace {

using test_support::E2eScene;

const char kExportFailed[] =
    "Error in total stat export to agent: PCP-Manager::GetReady - no connection: the connect has "
    "failed";
const char kBanner[] = "Quvex (R) NSS v6.0.2.2 started.";

// Far below both timeouts (120 s each), far above a prompt end on a busy
// machine.
constexpr std::chrono::seconds kPrompt{20};

enum class AgentEnd {
  kSocketRemoved,  // connects fail with ENOENT
  kNobodyListens,  // the socket file stays: connects are refused
};

std::string NameOf(const ::testing::TestParamInfo<AgentEnd>& info) {
  return info.param == AgentEnd::kSocketRemoved ? "SocketRemoved" : "NobodyListens";
}

// Each way of being gone is a test of its own: they run side by side.
class E2eAgentGoneTest : public ::testing::TestWithParam<AgentEnd> {};

long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

// Kills the agent; nothing of it runs when this returns.
void EndAgent(E2eScene& scene, AgentEnd end) {
  scene.Agent().Signal(SIGKILL);
  scene.Agent().Stop();  // reaps it
  if (end == AgentEnd::kSocketRemoved) {
    ASSERT_EQ(0, std::remove(scene.Agent().SocketPath().c_str()));
  } else {
    ASSERT_EQ(0, ::access(scene.Agent().SocketPath().c_str(), F_OK));
  }
}

// The connects to the agent that failed so far, from the "ipc" channel's WARN
// lines: one each time the pool's maintain thread tried.
int FailedAgentConnects(E2eScene& scene) {
  const std::string failed =
      "CreateDonorPool:attempt to create connection to local:" + scene.Agent().SocketPath();
  const std::string log = scene.LogText();
  int count = 0;
  for (std::string::size_type at = log.find(failed); at != std::string::npos;
       at = log.find(failed, at + failed.size())) {
    ++count;
  }
  return count;
}

// Starts the daemon with `timeout` (--timeout, the loads' deadline), then
// kills the agent as `end` says once the start's statistics have reached it.
void StartAndEndAgent(E2eScene& scene, AgentEnd end, const std::string& timeout,
                      std::unique_ptr<test_support::E2eDaemon>* daemon) {
  *daemon = scene.Start({"--timeout", timeout});
  ASSERT_TRUE((*daemon)->Started()) << scene.Digest();
  ASSERT_TRUE(scene.Agent().WaitForRecord("globalstat "));
  ASSERT_NO_FATAL_FAILURE(EndAgent(scene, end));
}

TEST_P(E2eAgentGoneTest, AStopDoesNotWaitForAnAgentThatCannotBeReached) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.config = {"General/IpcTimeout=120"};
  E2eScene scene(options);
  std::unique_ptr<test_support::E2eDaemon> daemon;
  ASSERT_NO_FATAL_FAILURE(StartAndEndAgent(scene, GetParam(), "120", &daemon));

  const auto start = std::chrono::steady_clock::now();
  daemon->Signal(SIGTERM);
  const test_support::E2eExit exit = daemon->Wait();
  const long took = MillisecondsSince(start);
  EXPECT_TRUE(exit.exited) << "signal " << exit.signal << "\n" << scene.Digest();
  EXPECT_EQ(0, exit.code);
  EXPECT_LT(took, std::chrono::milliseconds(kPrompt).count());
  EXPECT_EQ(std::vector<std::string>{}, scene.Messages("FATAL")) << scene.Digest();
  EXPECT_EQ(std::vector<std::string>{kExportFailed}, scene.Messages("ERROR")) << scene.Digest();
  EXPECT_EQ("Shutdown", scene.Messages("INFO").back());
}

// The administrator restarts the agent while a SIGHUP is being served: the
// reload meets failed connects, waits on, and loads from the agent once it
// is back. Then the daemon scans as before.
TEST_P(E2eAgentGoneTest, AReloadWaitsForAnAgentThatIsRestarting) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.config = {"General/IpcTimeout=30"};
  E2eScene scene(options);
  std::unique_ptr<test_support::E2eDaemon> daemon;
  ASSERT_NO_FATAL_FAILURE(StartAndEndAgent(scene, GetParam(), "120", &daemon));
  // The agent session's maintain thread has found the agent gone.
  ASSERT_TRUE(test_support::E2eWaitFor([&] { return FailedAgentConnects(scene) >= 1; }))
      << scene.Digest();

  const int before = FailedAgentConnects(scene);
  daemon->Signal(SIGHUP);
  // Nobody else asks the pool for a connect now: the next one is made for
  // the reload, which hears of its failure and waits on.
  ASSERT_TRUE(test_support::E2eWaitFor([&] { return FailedAgentConnects(scene) > before; }))
      << scene.Digest();
  ASSERT_TRUE(scene.Agent().Restart());
  ASSERT_TRUE(scene.WaitForMessage("INFO", kBanner, 2)) << scene.Digest();
  EXPECT_EQ(2, scene.Count("INFO", "configuration success loaded from agent interface"));

  scene.Write("after", "clean");
  ASSERT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol("after") + "] size=5 - ok"))
      << scene.Digest();
  daemon->Signal(SIGTERM);
  const test_support::E2eExit exit = daemon->Wait();
  EXPECT_TRUE(exit.exited) << "signal " << exit.signal << "\n" << scene.Digest();
  EXPECT_EQ(0, exit.code);
  EXPECT_EQ(std::vector<std::string>{}, scene.Messages("FATAL")) << scene.Digest();
  EXPECT_EQ(std::vector<std::string>{}, scene.Messages("ERROR")) << scene.Digest();
  EXPECT_EQ(2u, scene.Records("config").size());
}

// With the agent gone for good the reload gives up at its deadline, not
// before, and the daemon ends; its last export does not wait.
TEST_P(E2eAgentGoneTest, AReloadFailsAtItsDeadlineWhenTheAgentHasGoneForGood) {
  QX_SKIP_WITHOUT_FUSE();
  constexpr std::chrono::seconds kDeadline{3};
  E2eScene::Options options;
  options.config = {"General/IpcTimeout=120"};
  E2eScene scene(options);
  std::unique_ptr<test_support::E2eDaemon> daemon;
  ASSERT_NO_FATAL_FAILURE(
      StartAndEndAgent(scene, GetParam(), std::to_string(kDeadline.count()), &daemon));

  const auto start = std::chrono::steady_clock::now();
  daemon->Signal(SIGHUP);
  const test_support::E2eExit exit = daemon->Wait();
  const long took = MillisecondsSince(start);
  EXPECT_TRUE(exit.exited) << "signal " << exit.signal << "\n" << scene.Digest();
  EXPECT_EQ(0, exit.code);
  EXPECT_GE(took, std::chrono::milliseconds(kDeadline).count());
  EXPECT_EQ(std::vector<std::string>{"Error in config loading"}, scene.Messages("FATAL"))
      << scene.Digest();
  const std::vector<std::string> errors = scene.Messages("ERROR");
  ASSERT_EQ(2u, errors.size()) << scene.Digest();
  EXPECT_EQ(0u, errors[0].find("Error in setting parser: ")) << errors[0];
  EXPECT_NE(std::string::npos, errors[0].find(": timed out (deadline=")) << errors[0];
  EXPECT_EQ(kExportFailed, errors[1]);
  EXPECT_EQ("Shutdown", scene.Messages("INFO").back());
}

INSTANTIATE_TEST_SUITE_P(AgentEnds, E2eAgentGoneTest,
                         ::testing::Values(AgentEnd::kSocketRemoved, AgentEnd::kNobodyListens),
                         NameOf);

}  // namespace
}  // namespace quvex
