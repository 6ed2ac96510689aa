// Descriptor waits of Timeout: ready, timed out and failed, with and without
// a pool, and the lines they log.
#include <cerrno>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "framework/descriptor_timeout.h"
#include "framework/support/pool_test_support.h"
#include "standins/testdaemon/job_pool.h"

namespace {

using quvex::test_support::Pipe;
using quvex::test_support::SyslogCapture;

enum Direction { kRead, kWrite };

// One wait to run: the descriptor to use, whether a byte is already in the pipe, the Timeout's
// end, whether a pool is passed, the result BlockForRead or BlockForWrite must give, and the start
// of the ERROR line it must log.
struct Case {
  const char* name;
  Direction direction;
  bool use_pipe;     // else fd -1
  bool data_ready;   // a byte waits in the pipe
  int seconds_left;  // the Timeout's end, from now (0: the record's "end 0")
  bool with_pool;
  bool ready;
  const char* line;  // the ERROR line's start, "" for none
};

// With no data and an end of 0 a read gives up at once, logging "timeout = 0 sec". The descriptor
// -1 fails in select even with 5 seconds left.
const Case kCases[] = {
    {"fresh record, data there", kRead, true, true, 0, false, true, ""},
    {"fresh record, no data", kRead, true, false, 0, false, false, "timeout error for read (timeout = 0 sec)"},
    {"fresh record, no data, pool", kRead, true, false, 0, true, false, "timeout error for read (timeout = 0 sec)"},
    {"one second, no data, pool", kRead, true, false, 1, true, false, "timeout error for read (timeout = 1 sec)"},
    {"writable pipe", kWrite, true, false, 0, false, true, ""},
    {"negative descriptor, read", kRead, false, false, 5, false, false, "BlockForRead:: error in select: "},
    {"negative descriptor, write", kWrite, false, false, 5, true, false, "BlockForWrite:: error in select: "},
};

TEST(PoolDescriptorTimeoutTest, WaitsReportReadinessTimeoutsAndFailures) {
  testdaemon::JobPool pool;  // not the calling thread's pool: never held
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SyslogCapture lines;
    Pipe pipe;
    if (c.data_ready) pipe.WriteByte();
    // Reads wait on the pipe's read end and writes on its write end, so an empty pipe is writable
    // but not readable.
    const int fd = !c.use_pipe ? -1 : (c.direction == kRead ? pipe.ReadEnd() : pipe.WriteEnd());
    // An end of 0 is kept as 0 rather than "now". For example, seconds_left 1 gives now + 1.
    const time_t end = c.seconds_left == 0 ? 0 : ::time(nullptr) + c.seconds_left;
    Timeout timeout(end, c.seconds_left);
    BaseThreadsPool* const with = c.with_pool ? &pool : nullptr;
    const bool ready = c.direction == kRead ? timeout.BlockForRead(fd, with) : timeout.BlockForWrite(fd, with);
    EXPECT_EQ(c.ready, ready);
    const std::vector<std::string> texts = lines.Texts();
    const std::string line = c.line;
    // No expected line means the check below passes at once. Otherwise a line counts only if "
    // ERROR " is followed directly by the expected start.
    bool found = line.empty();
    for (const std::string& text : texts) {
      if (!line.empty() && text.find(" ERROR " + line) != std::string::npos) found = true;
      if (line.empty()) {
        // A case that expects no ERROR line fails on any captured line holding " ERROR ".
        EXPECT_EQ(std::string::npos, text.find(" ERROR ")) << text;
      }
    }
    EXPECT_TRUE(found) << line;
    // A descriptor of -1 also logs a guard line of its own, named after the direction.
    if (!c.use_pipe) {
      const std::string guard = c.direction == kRead ? "readable_timeo: fd<0" : "writable_timeo: fd<0";
      EXPECT_TRUE(lines.HasLineEndingWith(guard));
    }
  }
}

TEST(PoolDescriptorTimeoutTest, SecondsLeftCountsDownToZero) {
  // SecondsLeft never goes below zero: an end already passed gives 0, whatever seconds the record
  // was built with.
  EXPECT_EQ(0, Timeout(0, 0).SecondsLeft());
  EXPECT_EQ(0, Timeout(::time(nullptr) - 10, 3).SecondsLeft());
  const int left = Timeout(::time(nullptr) + 100, 100).SecondsLeft();
  // A second boundary may pass between time() and SecondsLeft, so an end 100 seconds ahead reads
  // as 100 or 99.
  EXPECT_TRUE(left == 100 || left == 99) << left;
}

}  // namespace
