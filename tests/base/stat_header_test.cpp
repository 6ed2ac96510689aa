// The statistics block header.
#include <ctime>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/qx_stat_header.h"

namespace quvex {
namespace base {
namespace {

std::string Ctime(time_t when) {
  // ctime_r needs at least 26 bytes and ends its text with a newline, which the expected header
  // relies on after both the start and curr stamps.
  char buf[64];
  return ctime_r(&when, buf);
}

// Runs PrintStatisticsHeader with start = now + offset; retries when the
// clock ticked during the call so that the expected text is exact.
int RunWithOffset(long offset, std::string* text, time_t* start_out) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const time_t before = time(nullptr);
    const time_t start = before + offset;
    std::ostringstream out;
    const int seconds = PrintStatisticsHeader(out, start);
    // A second reading that differs means the header's curr stamp may be one second past `before`,
    // so the expected text could not be built exactly; the call is repeated instead.
    if (time(nullptr) == before) {
      *text = out.str();
      *start_out = start;
      return seconds;
    }
  }
  ADD_FAILURE() << "clock kept ticking";
  return 0;
}

TEST(PrintStatisticsHeaderTest, PeriodSplitsIntoDaysHoursMinutesSeconds) {
  struct Row {
    long offset;
    int seconds;
    const char* period;
  };
  // The period is expected to split with truncation toward zero, each part keeping the sign: -61
  // seconds gives 0m... -1m -1s, not -2m 59s.
  const Row rows[] = {
      {-(86400 + 3600 + 60 + 1), 90061, "period: 1d 1h 1m 1s\n\n"},
      {0, 0, "period: 0d 0h 0m 0s\n\n"},
      {-(3 * 86400 + 23 * 3600 + 59 * 60 + 59), 345599, "period: 3d 23h 59m 59s\n\n"},
      {61, -61, "period: 0d 0h -1m -1s\n\n"},
      {90061, -90061, "period: -1d -1h -1m -1s\n\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offset);
    std::string text;
    time_t start = 0;
    // The returned seconds are now minus start, that is -offset: 86400 + 3600 + 60 + 1 = 90061.
    EXPECT_EQ(row.seconds, RunWithOffset(row.offset, &text, &start));
    // With offset 61, start = before + 61, so now = start - 61 = before, the second that was
    // printed as curr.
    const time_t now = start - row.offset;
    EXPECT_EQ(std::string(70, '=') + "\n" + "start:  " + Ctime(start) +
                  "curr:   " + Ctime(now) + row.period,
              text);
  }
}

}  // namespace
}  // namespace base
}  // namespace quvex
