// Start-up of a daemon built on the framework, as a process against the
// stand-in agent: the start report on descriptor 1, failed starts (their
// reason on standard error too, as syslog may reach nobody), check-only mode
// and its exit status, and the command-line level.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/support/run_daemon.h"

namespace {

using quvex::test_support::DaemonExit;
using quvex::test_support::DaemonProcess;
using quvex::test_support::LinesMatch;
using quvex::test_support::ReadWholeFile;
using quvex::test_support::RunScene;

struct StartCase {
  const char* name;
  DaemonProcess::StdoutMode stdout_mode;
  bool agent_up;
  const char* config;                  // besides the scene's base lines
  std::vector<std::string> args;       // before the agent address
  bool starts;                         // serves signals until SIGTERM
  int status;                          // exit status
  const char* stdout_text;             // the pipe's whole contents (pipe mode)
  std::vector<std::string> stderr;     // standard error's lines (LinesMatch)
  std::vector<std::string> log_has;    // {agent} stands for the agent address
  std::vector<std::string> log_lacks;
};

const char kLoaded[] = " INFO configuration success loaded from agent interface ";
// What the loader logs when the agent does not answer in time.
const char kNoAnswer[] = "test-daemon: ERROR Error in setting parser: *";

const StartCase kCases[] = {
    {"descriptor 1 a pipe", DaemonProcess::kStdoutPipe, true, "", {}, true, 0, " ", {},
     {" INFO test-daemon started. 2/2 threads in pool.", " INFO Shutdown"}, {" FATAL "}},
    {"descriptor 1 closed", DaemonProcess::kStdoutClosed, true, "", {}, true, 0, "", {},
     {" INFO Shutdown"}, {" FATAL "}},
    {"monitor gone before the start report", DaemonProcess::kStdoutNoReader, true, "", {}, false, 0,
     "", {"test-daemon: FATAL in main cycle: error incommunicate with monitor: Broken pipe"},
     {" FATAL in main cycle: error incommunicate with monitor: Broken pipe", " INFO Shutdown"},
     {"periodic"}},
    {"agent down", DaemonProcess::kStdoutPipe, false, "", {"--timeout", "1"}, false, 0, "",
     {kNoAnswer, "test-daemon: FATAL in main cycle: error in reading conf from {agent}"},
     {" FATAL in main cycle: error in reading conf from {agent}", " INFO Shutdown"},
     {"test-daemon started."}},
    // The log writes nothing at all; standard error still tells why.
    {"agent down, log quiet", DaemonProcess::kStdoutPipe, false, "",
     {"--timeout", "1", "--level", "quiet"}, false, 0, "",
     {"test-daemon: FATAL in main cycle: error in reading conf from {agent}"}, {}, {" FATAL "}},
    // Check-only waits 1 s for the agent unless told otherwise: more for a
    // loaded machine.
    {"check-only, good configuration", DaemonProcess::kStdoutPipe, true, "", {"--check-only", "-t", "20"},
     false, 0, "Options OK\n", {}, {kLoaded, " INFO Shutdown"}, {"test-daemon started.", " FATAL "}},
    {"check-only, bad pool settings", DaemonProcess::kStdoutPipe, true, "TestDaemon/PoolOptions=5-3\n",
     {"--check-only", "-t", "20"}, false, 1, "",
     {"test-daemon: FATAL in main cycle: error in program initializing: wrong max threads number "
      "in '5-3'",
      "Options ERROR"},
     {" FATAL in main cycle: error in program initializing: wrong max threads number in '5-3'"}, {}},
    {"check-only, agent down", DaemonProcess::kStdoutPipe, false, "", {"--check-only"}, false, 1, "",
     {kNoAnswer, "test-daemon: FATAL in main cycle: error in reading conf from {agent}", "Options ERROR"},
     {" FATAL in main cycle: error in reading conf from {agent}"}, {}},
    // The FATAL line of a refused configuration is the one of an agent that
    // does not answer; the lines before it say why.
    {"check-only, unknown keys", DaemonProcess::kStdoutPipe, true,
     "TestDaemon/Bogus=1\nBogus/Section=2\n", {"--check-only", "-t", "20"}, false, 1, "",
     {"test-daemon: ERROR unknown variable name Bogus/Section",
      "test-daemon: ERROR unknown variable name TestDaemon/Bogus",
      "test-daemon: FATAL in main cycle: error in reading conf from {agent}", "Options ERROR"},
     {" ERROR unknown variable name TestDaemon/Bogus"}, {}},
    {"bad boolean", DaemonProcess::kStdoutPipe, true, "General/RunForeground=perhaps\n", {}, false, 0,
     "",
     {"test-daemon: WARN Wrong value [perhaps] in bool variable General/RunForeground",
      "test-daemon: FATAL in main cycle: error in reading conf from {agent}"},
     {" FATAL in main cycle: error in reading conf from {agent}"}, {"test-daemon started."}},
    // The process that was started checks the whole configuration before it
    // detaches, so its caller sees the reason of a refusal.
    {"in the background, a log file that cannot be opened", DaemonProcess::kStdoutPipe, true,
     "General/RunForeground=no\nLogging/FileName=/nonexistent-quvex-dir/td.log\n", {}, false, 0, "",
     {"test-daemon: FATAL in main cycle: error in open log file /nonexistent-quvex-dir/td.log for "
      "writing: No such file or directory"},
     {" FATAL in main cycle: error in open log file /nonexistent-quvex-dir/td.log"},
     {"test-daemon started."}},
    {"configured level without a command-line level", DaemonProcess::kStdoutPipe, true,
     "Logging/Level=error\n", {}, true, 0, " ", {}, {}, {kLoaded}},
    {"command-line level over the configured one", DaemonProcess::kStdoutPipe, true,
     "Logging/Level=error\n", {"--level", "info"}, true, 0, " ", {}, {kLoaded, " INFO Shutdown"}, {}},
};

std::string WithAgent(std::string text, const RunScene& scene) {
  const std::string::size_type at = text.find("{agent}");
  if (at != std::string::npos) text.replace(at, 7, scene.AgentSpec());
  return text;
}

std::vector<std::string> WithAgent(std::vector<std::string> lines, const RunScene& scene) {
  for (std::string& line : lines) line = WithAgent(line, scene);
  return lines;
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
    EXPECT_EQ(c.status, end.code);
    if (c.stdout_mode == DaemonProcess::kStdoutPipe) {
      EXPECT_EQ(c.stdout_text, daemon->Stdout());
    }
    EXPECT_TRUE(LinesMatch(WithAgent(c.stderr, scene), ReadWholeFile(scene.StderrPath())));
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

// With the log copied to the console, its own line is the one on standard
// error: the reason is not written there twice.
TEST(RunStartupTest, AFailureTheLogCopiesToTheConsoleIsOnStandardErrorOnce) {
  RunScene scene("TestDaemon/Period=-1\nTestDaemon/PoolOptions=5-3\nLogging/PrintToConsole=yes\n");
  std::unique_ptr<DaemonProcess> daemon = scene.Start({"--check-only", "-t", "20"});
  const DaemonExit end = daemon->Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(1, end.code);
  const std::vector<std::string> errors = quvex::test_support::SplitLines(ReadWholeFile(scene.StderrPath()));
  int reasons = 0;
  int verdicts = 0;
  for (const std::string& line : errors) {
    if (line.find(" FATAL in main cycle: error in program initializing: wrong max threads number") !=
        std::string::npos) {
      ++reasons;
    }
    if (line == "Options ERROR") ++verdicts;
  }
  EXPECT_EQ(1, reasons) << ReadWholeFile(scene.StderrPath());
  EXPECT_EQ(1, verdicts) << ReadWholeFile(scene.StderrPath());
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
