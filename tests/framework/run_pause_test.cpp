// The pause check and the stop of a daemon built on the framework, as a
// process: a worker held inside a scan exchange by a reload, a reload during
// a flood of jobs, a shutdown that lets a running exchange finish, and the
// stop timeout.
#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/support/run_daemon.h"
#include "protocols/support/standin_process.h"

namespace {

using quvex::test_support::DaemonExit;
using quvex::test_support::DaemonProcess;
using quvex::test_support::ReadWholeFile;
using quvex::test_support::RunScene;
using quvex::test_support::StandinProcess;
using quvex::test_support::WaitFor;
using quvex::test_support::WriteWholeFile;

// quvexd answers a file that contains "SLOW" only after `delay_ms`.
std::unique_ptr<StandinProcess> SlowScanner(int delay_ms) {
  StandinProcess::Config config;
  config.tcp = false;
  config.rules = {"SLOW delay_ms=" + std::to_string(delay_ms)};
  return std::unique_ptr<StandinProcess>(new StandinProcess(config));
}

std::unique_ptr<DaemonProcess> StartServing(const RunScene& scene) {
  std::unique_ptr<DaemonProcess> daemon = scene.Start();
  EXPECT_TRUE(scene.WaitForResult("periodic first=1"));
  return daemon;
}

// Queues one scan of a slow file and waits until quvexd has the request, so
// that the worker waits for the reply inside the socket wait.
void StartSlowScan(const RunScene& scene, const StandinProcess& scanner) {
  const std::string file = scene.Path("slow.txt");
  WriteWholeFile(file, "SLOW");
  scene.AddJob("1 scan " + file);
  ASSERT_TRUE(WaitFor([&] { return !scanner.Requests().empty(); }));
}

TEST(RunPauseTest, ReloadHoldsAWorkerInsideItsExchangeWhichThenFinishes) {
  std::unique_ptr<StandinProcess> scanner = SlowScanner(3000);
  RunScene scene("TestDaemon/ScanAddress=" + scanner->UnixSpec() + "\nTestDaemon/PoolOptions=1-1\n");
  std::unique_ptr<DaemonProcess> daemon = StartServing(scene);
  StartSlowScan(scene, *scanner);
  daemon->Signal(SIGHUP);
  // The reload completes at the worker's next pause check, long before the
  // reply; the same exchange then goes on and ends with quvexd's answer.
  ASSERT_TRUE(scene.WaitForLog("test-daemon started.", 2));
  EXPECT_EQ(0, scene.CountResults("done 1"));
  ASSERT_TRUE(scene.WaitForResult("done 1 code=100000"));
  EXPECT_EQ(1, scanner->Requests().size());
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);
}

TEST(RunPauseTest, ShutdownLetsARunningExchangeFinish) {
  std::unique_ptr<StandinProcess> scanner = SlowScanner(1000);
  RunScene scene("TestDaemon/ScanAddress=" + scanner->UnixSpec() + "\nTestDaemon/PoolOptions=1-1\n");
  std::unique_ptr<DaemonProcess> daemon = StartServing(scene);
  StartSlowScan(scene, *scanner);
  daemon->Signal(SIGTERM);
  const DaemonExit end = daemon->Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  EXPECT_EQ(1, scene.CountResults("done 1 code=100000"));
}

TEST(RunPauseTest, ReloadsDuringAFloodLoseNoJobAndRunNoneTwice) {
  constexpr int kJobs = 300;
  RunScene scene("TestDaemon/PoolOptions=2-4\n");
  std::unique_ptr<DaemonProcess> daemon = StartServing(scene);
  std::ostringstream jobs;
  for (int id = 0; id < kJobs; ++id) jobs << id << " sleep 10\n";
  WriteWholeFile(scene.Path("jobs.txt"), jobs.str());
  ASSERT_TRUE(scene.WaitForResult("done ", 20));
  const char* const settings[] = {"1-2", "3-6"};
  for (int i = 0; i < 2; ++i) {
    scene.ChangeConfig(std::string("TestDaemon/PoolOptions=") + settings[i] + "\n");
    daemon->Signal(SIGHUP);
    ASSERT_TRUE(scene.WaitForLog("test-daemon started.", i + 2));
  }
  EXPECT_LT(scene.CountResults("done "), kJobs) << "the flood ended before the reloads";
  ASSERT_TRUE(scene.WaitForResult("done ", kJobs));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);
  std::map<int, int> runs;
  for (const std::string& line : scene.Results()) {
    if (line.rfind("done ", 0) == 0) ++runs[std::stoi(line.substr(5))];
  }
  EXPECT_EQ(static_cast<std::size_t>(kJobs), runs.size());
  for (const auto& run : runs) EXPECT_EQ(1, run.second) << "job " << run.first;
}

struct StuckCase {
  const char* name;
  std::vector<std::string> env;
  bool exited;  // else ended by SIGABRT
  int code;
};

TEST(RunPauseTest, WorkerStuckBeyondTheStopTimeoutEndsTheProcess) {
  // The abort must not leave core files behind.
  const rlimit no_core{0, 0};
  ASSERT_EQ(0, ::setrlimit(RLIMIT_CORE, &no_core));
  const StuckCase cases[] = {
      {"abort", {}, false, -1},
      {"QX_FORCE_EXIT", {"QX_FORCE_EXIT=1"}, true, 1},
  };
  for (const StuckCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunScene scene("Logging/Level=debug\nTestDaemon/PoolOptions=1-1,stop_timeout=1\n");
    std::unique_ptr<DaemonProcess> daemon = scene.Start({}, DaemonProcess::kStdoutPipe, c.env);
    ASSERT_TRUE(scene.WaitForResult("periodic first=1"));
    // A job with no pause point: the reload cannot hold it.
    scene.AddJob("1 sleep 5000");
    ASSERT_TRUE(scene.WaitForLog("SetMeBusy: set what i busy ("));
    daemon->Signal(SIGHUP);
    const DaemonExit end = daemon->Wait();
    EXPECT_EQ(c.exited, end.exited);
    if (c.exited) {
      EXPECT_EQ(c.code, end.code);
    } else {
      EXPECT_EQ(SIGABRT, end.signal);
    }
    EXPECT_EQ(1, scene.CountLog(" FATAL 1 threads not stopped yet -> abort execution!"));
    EXPECT_EQ(0, scene.CountLog("Shutdown"));
  }
}

}  // namespace
