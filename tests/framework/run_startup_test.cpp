// Start-up of a daemon built on the framework, as a process against the
// stand-in agent: the start report on descriptor 1, failed starts, check-only
// mode and the command-line level.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/support/run_daemon.h"

namespace {

using quvex::test_support::DaemonExit;
using quvex::test_support::DaemonProcess;
using quvex::test_support::ReadWholeFile;
using quvex::test_support::RunScene;

struct StartCase {
  const char* name;
  DaemonProcess::StdoutMode stdout_mode;
  bool agent_up;
  const char* config;                  // besides the scene's base lines
  std::vector<std::string> args;       // before the agent address
  bool starts;                         // serves signals until SIGTERM
  const char* stdout_text;             // the pipe's whole contents (pipe mode)
  const char* stderr_text;             // must appear on standard error ("" none)
  std::vector<std::string> log_has;    // {agent} stands for the agent address
  std::vector<std::string> log_lacks;
};

const char kLoaded[] = " INFO configuration success loaded from agent interface ";

const StartCase kCases[] = {
    {"descriptor 1 a pipe", DaemonProcess::kStdoutPipe, true, "", {}, true, " ", "",
     {" INFO test-daemon started. 2/2 threads in pool.", " INFO Shutdown"}, {" FATAL "}},
    {"descriptor 1 closed", DaemonProcess::kStdoutClosed, true, "", {}, true, "", "",
     {" INFO Shutdown"}, {" FATAL "}},
    {"monitor gone before the start report", DaemonProcess::kStdoutNoReader, true, "", {}, false, "", "",
     {" FATAL in main cycle: error incommunicate with monitor: Broken pipe", " INFO Shutdown"},
     {"periodic"}},
    {"agent down", DaemonProcess::kStdoutPipe, false, "", {"--timeout", "1"}, false, "", "",
     {" FATAL in main cycle: error in reading conf from {agent}", " INFO Shutdown"},
     {"test-daemon started."}},
    {"check-only, good configuration", DaemonProcess::kStdoutPipe, true, "", {"--check-only"}, false,
     "Options OK\n", "", {kLoaded, " INFO Shutdown"}, {"test-daemon started.", " FATAL "}},
    {"check-only, bad pool settings", DaemonProcess::kStdoutPipe, true, "TestDaemon/PoolOptions=5-3\n",
     {"--check-only"}, false, "", "Options ERROR\n",
     {" FATAL in main cycle: error in program initializing: wrong max threads number in '5-3'"}, {}},
    {"check-only, agent down", DaemonProcess::kStdoutPipe, false, "", {"--check-only"}, false, "",
     "Options ERROR\n", {" FATAL in main cycle: error in reading conf from {agent}"}, {}},
    {"configured level without a command-line level", DaemonProcess::kStdoutPipe, true,
     "Logging/Level=error\n", {}, true, " ", "", {}, {kLoaded}},
    {"command-line level over the configured one", DaemonProcess::kStdoutPipe, true,
     "Logging/Level=error\n", {"--level", "info"}, true, " ", "", {kLoaded, " INFO Shutdown"}, {}},
};

std::string WithAgent(std::string text, const RunScene& scene) {
  const std::string::size_type at = text.find("{agent}");
  if (at != std::string::npos) text.replace(at, 7, scene.AgentSpec());
  return text;
}

TEST(RunStartupTest, StartReportFailuresAndCheckOnly) {
  for (const StartCase& c : kCases) {
    SCOPED_TRACE(c.name);
    RunScene scene(std::string("TestDaemon/Period=-1\n") + c.config, c.agent_up);
    std::unique_ptr<DaemonProcess> daemon = scene.Start(c.args, c.stdout_mode);
    if (c.starts) {
      // The first periodic call comes after the start report: the byte is
      // already waiting in the pipe when it looks.
      ASSERT_TRUE(scene.WaitForResult("periodic first=1"));
      if (c.stdout_mode == DaemonProcess::kStdoutPipe) {
        EXPECT_EQ(1, scene.CountResults("periodic first=1 stdout_bytes=1"));
      }
      daemon->Signal(SIGTERM);
    }
    const DaemonExit end = daemon->Wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(0, end.code);
    if (c.stdout_mode == DaemonProcess::kStdoutPipe) {
      EXPECT_EQ(c.stdout_text, daemon->Stdout());
    }
    const std::string errors = ReadWholeFile(scene.StderrPath());
    if (*c.stderr_text != '\0') {
      EXPECT_NE(std::string::npos, errors.find(c.stderr_text)) << errors;
    }
    const std::string log = ReadWholeFile(scene.LogPath());
    for (const std::string& text : c.log_has) {
      EXPECT_NE(std::string::npos, log.find(WithAgent(text, scene))) << text << "\n" << log;
    }
    for (const std::string& text : c.log_lacks) {
      EXPECT_EQ(std::string::npos, log.find(text)) << text << "\n" << log;
      EXPECT_EQ(0, scene.CountResults(text));
    }
  }
}

TEST(RunStartupTest, BadCommandLineEndsWithStatusOne) {
  RunScene scene("", false);
  std::unique_ptr<DaemonProcess> daemon = scene.Start({"--level", "loud"});
  const DaemonExit end = daemon->Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(1, end.code);
  EXPECT_NE(std::string::npos, ReadWholeFile(scene.StderrPath()).find("Couldn't parse options: "));
}

}  // namespace
