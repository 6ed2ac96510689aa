// Pool settings validation and the running-call counter.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/qx_time.h"
#include "ipc/sessions/conn_settings.h"
#include "ipc/sessions/ref_counter.h"
#include "sessions/support/session_helpers.h"

namespace quvex {
namespace ipc {
namespace {

// ConnSettings takes min, max, a third value and a flag, in that order, as the rejection cases
// below show. Equal min and max is accepted at every tested value up to 65535, and a min of 3 with
// a max of 0 passes.
TEST(ConnSettingsTest, AcceptsTheSystemsSettingsAndEqualBounds) {
  EXPECT_NO_THROW(ConnSettings(0, 0, 0, false));
  EXPECT_NO_THROW(ConnSettings(2, 0, 30, true));
  EXPECT_NO_THROW(ConnSettings(1, 0, 120, false));
  EXPECT_NO_THROW(ConnSettings(3, 0, 0, false));  // 0 sets no bound
  for (int m : {0, 1, 2, 1000, 65535}) {
    EXPECT_NO_THROW(ConnSettings(m, m, 0, false)) << m;
  }
}

// With min 0 and max -1, min is also above max, yet the message is 'too much'. So the max bound is
// checked before the ordering. A nonzero max below min is reported as 'min>max' with both values,
// as in '5>3'.
TEST(ConnSettingsTest, RejectsWithTheValueInTheMessage) {
  struct Case {
    int min;
    int max;
    const char* message;
  };
  const Case cases[] = {
      {0, 65536,
       "ConnSettings::Check: the 'max number of connections' parameter "
       "contains invalid value '65536(too much)'"},
      {0, -1,
       "ConnSettings::Check: the 'max number of connections' parameter "
       "contains invalid value '-1(too much)'"},
      {3, 2,
       "ConnSettings::Check: the 'min is greater than max' parameter "
       "contains invalid value '3>2'"},
      {5, 3,
       "ConnSettings::Check: the 'min is greater than max' parameter "
       "contains invalid value '5>3'"},
      {-1, 5,
       "ConnSettings::Check: the 'min is greater than max' parameter "
       "contains invalid value '-1>5'"},
  };
  for (const Case& c : cases) {
    try {
      ConnSettings settings(c.min, c.max, 0, false);
      // ADD_FAILURE rather than FAIL keeps the loop going, so the remaining cases still run after
      // one is wrongly accepted.
      ADD_FAILURE() << c.min << "/" << c.max << " accepted";
    } catch (const base::QxParameterError& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }
}

// Release on an empty counter leaves it at 0. After one Acquire, two Releases also end at 0 rather
// than -1.
TEST(RefCounterTest, ReleaseNeverGoesBelowZero) {
  RefCounter counter;
  counter.Release();
  EXPECT_EQ(0, counter.Count());
  counter.Acquire(0);
  EXPECT_EQ(1, counter.Count());
  counter.Release();
  counter.Release();
  EXPECT_EQ(0, counter.Count());
}

// With nothing counted, an infinite Wait returns true at once, and a final argument of true leaves
// the counter cancelled. From then on Acquire throws QxThreadCanceled without counting, until
// Reset makes it accept again.
TEST(RefCounterTest, CancelledCounterRefusesAndResetAcceptsAgain) {
  RefCounter counter;
  EXPECT_TRUE(counter.Wait(base::kDeadlineInfinite, 0, true));
  EXPECT_TRUE(counter.IsCancelled());
  try {
    counter.Acquire(0);
    FAIL() << "a cancelled counter counted";
  } catch (const base::QxThreadCanceled& e) {
    EXPECT_STREQ("RefCounter: thread has been canceled", e.what());
  }
  EXPECT_EQ(0, counter.Count());
  counter.Reset();
  EXPECT_NO_THROW(counter.Acquire(0));
  EXPECT_EQ(1, counter.Count());
}

// With one call counted, Wait returns false at the 300 ms deadline; the 250 ms bound allows for
// timer slack. The counter is still left cancelled, so Acquire throws. In the second half, the
// release made by another thread about 100 ms later ends the wait with true, long before its 10 s
// deadline.
TEST(RefCounterTest, TimedWaitEndsAtTheDeadlineOrAtTheLastRelease) {
  RefCounter counter;
  counter.Acquire(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(counter.Wait(test::DeadlineIn(300), 0, true));
  EXPECT_GE(test::ElapsedMs(start), 250);
  EXPECT_THROW(counter.Acquire(0), base::QxThreadCanceled);

  std::thread releaser([&counter] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    counter.Release();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(counter.Wait(test::DeadlineIn(10000), 0, true));
  EXPECT_LT(test::ElapsedMs(start), 5000);
  // Joining after the check keeps the thread from outliving the counter it releases.
  releaser.join();
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
