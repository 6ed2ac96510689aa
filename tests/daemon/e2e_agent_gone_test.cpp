// The daemon as a process whose control agent has gone for good while it
// runs: killed, its socket removed or left behind with nobody listening on
// it. Neither a stop nor a reload waits for it: the last statistics export
// fails at once with its ERROR line, a reload fails with its FATAL line and
// ends the daemon, both long before the exchanges' timeouts.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// Far below both timeouts (120 s each), far above a prompt end on a busy
// machine.
constexpr std::chrono::seconds kPrompt{20};

enum class AgentEnd {
  kSocketRemoved,  // connects fail with ENOENT
  kNobodyListens,  // the socket file stays: connects are refused
};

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

struct AgentGoneCase {
  const char* name;
  AgentEnd end;
  int signal_number;
  std::vector<std::string> fatal;
  std::vector<std::string> errors;  // the main channel's ERROR lines, in order
};

const AgentGoneCase kCases[] = {
    {"stop, socket removed", AgentEnd::kSocketRemoved, SIGTERM, {}, {kExportFailed}},
    {"stop, nobody listens", AgentEnd::kNobodyListens, SIGTERM, {}, {kExportFailed}},
    {"reload, socket removed", AgentEnd::kSocketRemoved, SIGHUP, {"Error in config loading"},
     {"Error in setting parser: PCP-Manager::GetReady - no connection: the connect has failed",
      kExportFailed}},
    {"reload, nobody listens", AgentEnd::kNobodyListens, SIGHUP, {"Error in config loading"},
     {"Error in setting parser: PCP-Manager::GetReady - no connection: the connect has failed",
      kExportFailed}},
};

TEST(E2eAgentGoneTest, NeitherAStopNorAReloadWaitsForAnAgentThatCannotBeReached) {
  QX_SKIP_WITHOUT_FUSE();
  for (const AgentGoneCase& c : kCases) {
    SCOPED_TRACE(c.name);
    E2eScene::Options options;
    options.config = {"General/IpcTimeout=120"};
    E2eScene scene(options);
    auto daemon = scene.Start({"--timeout", "120"});
    ASSERT_TRUE(daemon->Started()) << scene.Digest();
    ASSERT_TRUE(scene.Agent().WaitForRecord("globalstat "));  // the start's export
    ASSERT_NO_FATAL_FAILURE(EndAgent(scene, c.end));

    const auto start = std::chrono::steady_clock::now();
    daemon->Signal(c.signal_number);
    const test_support::E2eExit end = daemon->Wait();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(end.exited) << "signal " << end.signal << "\n" << scene.Digest();
    EXPECT_EQ(0, end.code);
    EXPECT_LT(took.count(), std::chrono::milliseconds(kPrompt).count());
    EXPECT_EQ(c.fatal, scene.Messages("FATAL")) << scene.Digest();
    EXPECT_EQ(c.errors, scene.Messages("ERROR")) << scene.Digest();
    EXPECT_EQ("Shutdown", scene.Messages("INFO").back());
  }
}

}  // namespace
}  // namespace quvex
