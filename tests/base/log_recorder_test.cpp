// LogRecorder: which lines a step's recorder keeps for a failure report.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "base/qx_log_recorder.h"
#include "base/qx_ndc.h"
#include "base/support/log_capture.h"

namespace quvex {
namespace base {
namespace {

using Lines = std::vector<std::string>;

// Syslog output that goes nowhere, every channel at DEBUG without console;
// put back at the end.
class LogRecorderTest : public ::testing::Test {
 protected:
  // Log is set to DEBUG so that, in the first test, the DEBUG and INFO lines reach the recorder,
  // and it is the recorder that leaves them out.
  void SetUp() override { Log.SetLevel(kLogDebug); }
  void TearDown() override {
    // This puts Log back on syslog at DEBUG with the default facility and no console copy, so one
    // test's settings do not carry into the next.
    Log.SetTarget(nullptr, kLogDebug, kLogDefaultFacility, false, false, "");
    // The second test turns on the IPC channel's console copy; clearing it here keeps later tests
    // from writing to standard error.
    IpcLog().SetPrintToConsole(false);
  }

  // Captured for the fixture's lifetime, so no test line reaches the system log.
  test_support::SyslogCapture m_capture;
};

TEST_F(LogRecorderTest, KeepsWarningsAndWorseOfEveryChannelAsTheLogShowsThem) {
  LogRecorder recorder;
  Log.Write(kLogDebug, "debug");
  Log.Write(kLogInfo, "info");
  Log.Write(kLogWarn, "Wrong value [perhaps] in bool variable Notifications/SendMail");
  IpcLog().Write(kLogError, "connect failed");
  Log.Write(kLogFatal, "line\nbreak");
  // Only WARN and worse are kept, from both Log and the IPC channel, in the order they were
  // written, and in display form: the FATAL line's newline is kept as \n.
  EXPECT_EQ((Lines{"WARN Wrong value [perhaps] in bool variable Notifications/SendMail",
                   "ERROR connect failed", "FATAL line\\nbreak"}),
            recorder.Lines());
  // Omitted counts only lines dropped by the limit, not lines below WARN, so it stays 0 here.
  EXPECT_EQ(0u, recorder.Omitted());
}

TEST_F(LogRecorderTest, KeepsTheThreadContextButNotLinesTheConsoleHasAlready) {
  LogRecorder recorder;
  {
    QxNDC context("worker 1");
    Log.Write(kLogError, "with context");
  }
  test_support::StderrCapture console;
  IpcLog().SetPrintToConsole(true);
  IpcLog().Write(kLogError, "on the console");
  // The thread context is written before the message, as on the log, even after the QxNDC is gone.
  // The IPC line is left out because its console copy already reached standard error.
  EXPECT_EQ((Lines{"ERROR worker 1 with context"}), recorder.Lines());
}

TEST_F(LogRecorderTest, KeepsTheFirstLinesAndCountsTheRest) {
  // With a limit of 2, four ERROR lines give two kept lines and an Omitted count of 2.
  LogRecorder recorder(2);
  for (const char* text : {"first", "second", "third", "fourth"}) Log.Write(kLogError, text);
  EXPECT_EQ((Lines{"ERROR first", "ERROR second"}), recorder.Lines());
  EXPECT_EQ(2u, recorder.Omitted());
}

TEST_F(LogRecorderTest, TakesOnlyItsOwnThreadsLinesAndNestsPerThread) {
  LogRecorder outer;
  Log.Write(kLogError, "outer before");
  {
    LogRecorder inner;
    Log.Write(kLogError, "inner");
    // A recorder takes lines only from the thread that made it, so neither inner nor outer
    // receives "another thread" or "its own". The other thread's own recorder also misses the line
    // written before it existed.
    std::thread other([] {
      Log.Write(kLogError, "another thread");
      LogRecorder own;
      Log.Write(kLogError, "its own");
      EXPECT_EQ((Lines{"ERROR its own"}), own.Lines());
    });
    other.join();
    // inner has the line written while it existed, and outer lacks that line: while recorders are
    // nested on one thread, only the innermost one takes the line.
    EXPECT_EQ((Lines{"ERROR inner"}), inner.Lines());
  }
  Log.Write(kLogError, "outer after");
  EXPECT_EQ((Lines{"ERROR outer before", "ERROR outer after"}), outer.Lines());
}

}  // namespace
}  // namespace base
}  // namespace quvex
