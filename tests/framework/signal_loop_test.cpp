// The signal loop of a daemon built on the framework, as a process: reloads,
// shutdowns, the periodic alarm and the pool statistics dump.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/support/run_daemon.h"

namespace {

using quvex::test_support::DaemonExit;
using quvex::test_support::DaemonProcess;
using quvex::test_support::ReadWholeFile;
using quvex::test_support::RunScene;
using quvex::test_support::WaitFor;

// Starts the daemon and waits until it serves signals.
std::unique_ptr<DaemonProcess> StartServing(const RunScene& scene) {
  std::unique_ptr<DaemonProcess> daemon = scene.Start();
  EXPECT_TRUE(scene.WaitForResult("periodic first=1"));
  return daemon;
}

void ExpectCleanEnd(DaemonProcess& daemon, const RunScene& scene) {
  const DaemonExit end = daemon.Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  EXPECT_EQ(1, scene.CountLog(" INFO Shutdown"));
}

TEST(SignalLoopTest, ReloadFetchesTheConfigurationAgainAndAppliesPoolSettings) {
  RunScene scene("TestDaemon/PoolOptions=2-20\n");
  std::unique_ptr<DaemonProcess> daemon = StartServing(scene);
  ASSERT_EQ(1, scene.CountLog("test-daemon started. 2/2 threads in pool."));
  scene.ChangeConfig("TestDaemon/PoolOptions=4-20\n");
  daemon->Signal(SIGHUP);
  ASSERT_TRUE(scene.WaitForLog("test-daemon started. 4/4 threads in pool."));
  // Each load asks with type 1, kind 108, the component and the own pid.
  const std::string request = "config type=1 kind=108 component=\"test-daemon\" pid=" +
                              std::to_string(daemon->Pid()) + " code=1";
  int loads = 0;
  for (const std::string& record : scene.Agent()->Records()) {
    if (record.find(request) != std::string::npos) ++loads;
  }
  EXPECT_EQ(2, loads);
  daemon->Signal(SIGTERM);
  ExpectCleanEnd(*daemon, scene);
}

TEST(SignalLoopTest, TwoReloadsInARowAreBothServed) {
  RunScene scene("");
  std::unique_ptr<DaemonProcess> daemon = StartServing(scene);
  daemon->Signal(SIGHUP);
  ASSERT_TRUE(scene.WaitForLog("catch signal SIGHUP"));
  daemon->Signal(SIGHUP);  // during or right after the first reload
  ASSERT_TRUE(scene.WaitForLog("test-daemon started.", 3));
  EXPECT_EQ(2, scene.CountLog("catch signal SIGHUP"));
  daemon->Signal(SIGTERM);
  ExpectCleanEnd(*daemon, scene);
}

// A failed reload ends the daemon with status 0, and its FATAL line with the
// lines that led to it is on standard error too, as a failed start's is.
struct FailedReload {
  const char* name;
  bool stop_agent;
  const char* new_config;
  const char* fatal;
  std::vector<std::string> stderr;  // LinesMatch
};

const FailedReload kFailedReloads[] = {
    // Whether the main thread or the pool's own sees the agent go first
    // decides whether a WARN line about the broken connection comes first.
    {"agent down", true, "", " FATAL Error in config loading",
     {"*", "test-daemon: ERROR Error in setting parser: *", "test-daemon: FATAL Error in config loading"}},
    {"unknown key", false, "TestDaemon/Bogus=1\n", " FATAL Error in config loading",
     {"test-daemon: ERROR unknown variable name TestDaemon/Bogus",
      "test-daemon: FATAL Error in config loading"}},
    {"bad pool settings", false, "TestDaemon/PoolOptions=5-3\n",
     " FATAL error in program reloading: error in program initializing: wrong max threads number in '5-3'",
     {"test-daemon: FATAL error in program reloading: error in program initializing: wrong max threads "
      "number in '5-3'"}},
};

TEST(SignalLoopTest, FailedReloadEndsTheDaemonLikeAShutdown) {
  for (const FailedReload& c : kFailedReloads) {
    SCOPED_TRACE(c.name);
    // A short agent timeout keeps the failing fetch short.
    RunScene scene("");
    std::unique_ptr<DaemonProcess> daemon = scene.Start({"--timeout", "1"});
    ASSERT_TRUE(scene.WaitForResult("periodic first=1"));
    if (c.stop_agent) {
      scene.Agent()->Stop();
    } else {
      scene.ChangeConfig(c.new_config);
    }
    daemon->Signal(SIGHUP);
    ExpectCleanEnd(*daemon, scene);
    EXPECT_EQ(1, scene.CountLog(c.fatal)) << ReadWholeFile(scene.LogPath());
    EXPECT_TRUE(quvex::test_support::LinesMatch(c.stderr, ReadWholeFile(scene.StderrPath())));
  }
}

TEST(SignalLoopTest, InterruptAndTerminateShutDownCleanly) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    const std::string name = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
    SCOPED_TRACE(name);
    RunScene scene("");
    std::unique_ptr<DaemonProcess> daemon = StartServing(scene);
    daemon->Signal(signal_number);
    ExpectCleanEnd(*daemon, scene);
    EXPECT_EQ(1, scene.CountLog(" INFO catch signal " + name + ". Going to shutdown..."));
  }
}

struct AlarmCase {
  int period;
  bool rearmed;  // "period before next SIGALRM" and alarm(period) follow the task
};

TEST(SignalLoopTest, AlarmRunsThePeriodicTaskAndRearmsForNonNegativePeriods) {
  for (const AlarmCase c : {AlarmCase{0, true}, AlarmCase{-1, false}}) {
    SCOPED_TRACE(c.period);
    RunScene scene("Logging/Level=debug\nTestDaemon/Period=" + std::to_string(c.period) + "\n");
    std::unique_ptr<DaemonProcess> daemon = StartServing(scene);
    daemon->Signal(SIGALRM);
    ASSERT_TRUE(scene.WaitForResult("periodic first=0"));
    daemon->Signal(SIGTERM);
    ExpectCleanEnd(*daemon, scene);
    EXPECT_EQ(1, scene.CountResults("periodic first=0"));
    EXPECT_EQ(c.rearmed ? 1 : 0, scene.CountLog("period before next SIGALRM generated is set to 0 s"));
  }
  // A positive period keeps the alarms coming by themselves.
  RunScene scene("TestDaemon/Period=1\n");
  std::unique_ptr<DaemonProcess> daemon = StartServing(scene);
  ASSERT_TRUE(scene.WaitForResult("periodic first=0", 2));
  daemon->Signal(SIGTERM);
  ExpectCleanEnd(*daemon, scene);
}

TEST(SignalLoopTest, UserSignalOneAppendsThePoolStatistics) {
  RunScene scene("TestDaemon/PoolOptions=2-20,stat=yes\n");
  std::unique_ptr<DaemonProcess> daemon = StartServing(scene);
  daemon->Signal(SIGUSR1);
  const std::string file = scene.Path("td_thr.txt");
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(file).find("curr = 2 busy = 0\ncurr") != std::string::npos; }));
  EXPECT_NE(std::string::npos, ReadWholeFile(file).find("min = 2 max = 20 type = 2 freetime = 120\n"));
  daemon->Signal(SIGTERM);
  ExpectCleanEnd(*daemon, scene);
}

}  // namespace
