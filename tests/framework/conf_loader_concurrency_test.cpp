// A load shares the agent session with the statistics sender: while another
// thread holds a connection in a long exchange, a load must still get one of
// its own instead of waiting until its timeout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <thread>

#include "base/qx_time.h"
#include "base/qx_timeout.h"
#include "base/support/log_capture.h"
#include "framework/conf_loader.h"
#include "framework/support/conf_test_holder.h"
#include "ipc/protocols/qx_virstat_protocol.h"
#include "ipc/sessions/qx_client_session.h"
#include "protocols/support/agent_standin_process.h"

namespace quvex {
namespace {

using test_support::AgentStandinProcess;

TEST(ConfLoaderConcurrencyTest, LoadDoesNotWaitBehindAHeldConnection) {
  test_support::ConfLogGuard log_guard;
  test_support::SyslogCapture capture;
  test_support::ScratchDir dir;
  // The agent answers configuration at once and never answers statistics.
  AgentStandinProcess agent(
      test_support::ConfTestAgentFile(dir.Path(), "syslog", "Test/Number=1\n"),
      {"--hang", "virstat"});
  ASSERT_TRUE(agent.Started());
  test_support::ConfTestHolder holder;
  ConfLoader loader(&holder, 5);
  const std::string spec = "local:" + agent.SocketPath();
  ASSERT_TRUE(loader.Load(kDaemonConfigCode, "quvex-nss", ::getpid(), spec, 0,
                          nullptr, nullptr));

  std::atomic<bool> sender_done(false);
  std::thread sender([&loader, &sender_done] {
    const mobex::VirstatObjects objects = {{"/vol/file", 1}};
    const mobex::VirstatUrls urls;
    mobex::QxVirstatClient client("quvex-nss", objects, urls);
    try {
      loader.GetSession()->Execute(
          &client, base::QxDeadline(base::QxTimeout(60, base::QxTimeout::Seconds)));
    } catch (const std::exception&) {
      // The agent drops the exchange when it stops.
    }
    sender_done = true;
  });
  // From here on the only connection the load could start with is held.
  ASSERT_TRUE(agent.WaitForRecord("reply=hang"));
  EXPECT_TRUE(loader.Load(0, "", 0, "", 0, nullptr, nullptr));
  EXPECT_EQ(2, holder.m_validations);
  EXPECT_FALSE(sender_done);
  agent.Stop();
  sender.join();
}

}  // namespace
}  // namespace quvex
