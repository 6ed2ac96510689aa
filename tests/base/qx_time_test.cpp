// QxTime and QxDeadline: normalisation, arithmetic, order, time left and
// texts, with the rules for passed and undefined deadlines.
#include "base/qx_time.h"

#include <stdlib.h>
#include <time.h>

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quvex {
namespace base {
namespace {

// Millisecond timeout shorthand; amounts above the maximum are clamped when built, as the 18000000
// case of TimeLeftFromAReference shows.
QxTimeout Ms(int ms) { return QxTimeout(ms, QxTimeout::Milliseconds); }

// Goes through the public constructor, which normalises the fields, unlike RawTime.
QxTime At(int64_t seconds, int32_t nanoseconds) {
  return QxTime(TimeValue{seconds, nanoseconds});
}

// A QxTime whose fields are stored as given (no normalisation on the way in).
class RawTime : public QxTime {
 public:
  // Writes the protected fields directly, skipping normalisation, so a test can hand a
  // non-normalised value to QxDeadline and watch Normalize carry it.
  RawTime(int64_t seconds, int32_t nanoseconds) {
    m_time.seconds = seconds;
    m_time.nanoseconds = nanoseconds;
  }
};

// Runs the body with TZ=UTC and restores the previous zone afterwards.
class UtcZone {
 public:
  // Remembers whether TZ was set at all, because an unset TZ must be restored with unsetenv, not
  // with an empty value; tzset makes the C library reread the variable.
  UtcZone() {
    const char* old = getenv("TZ");
    m_had = old != nullptr;
    if (m_had) m_old = old;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (m_had) {
      setenv("TZ", m_old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool m_had;
  std::string m_old;
};

struct NormCase {
  int64_t seconds;
  int32_t nanoseconds;
  int64_t want_seconds;
  int32_t want_nanoseconds;
};

TEST(QxTimeTest, TimeValueIsNormalised) {
  // Nanoseconds carry whole seconds either way: 10 s with 2100000000 ns gives 12 s and 100000000
  // ns, and 10 s with -1500000000 ns borrows two seconds to give 8 s and 500000000 ns; the pair
  // -1, -1 is the undefined marker and is kept.
  const NormCase cases[] = {
      {10, 2100000000, 12, 100000000}, {10, 1000000000, 11, 0},
      {10, -1, 9, 999999999},          {10, -1500000000, 8, 500000000},
      {10, 999999999, 10, 999999999},  {-1, -1, -1, -1},  // undefined stays
  };
  for (const NormCase& c : cases) {
    const QxTime t = At(c.seconds, c.nanoseconds);
    EXPECT_EQ(c.want_seconds, t.Get()->seconds) << c.seconds << "," << c.nanoseconds;
    EXPECT_EQ(c.want_nanoseconds, t.Get()->nanoseconds) << c.seconds << "," << c.nanoseconds;
  }
}

TEST(QxTimeTest, ArithmeticCarriesAcrossSeconds) {
  QxTime t = At(1000, 999000000);
  // 999000000 ns plus 1 ms reaches exactly 1000000000 ns, which carries to 1001 s and 0 ns.
  t += Ms(1);
  EXPECT_EQ(1001, t.Get()->seconds);
  EXPECT_EQ(0, t.Get()->nanoseconds);
  t -= Ms(1);
  EXPECT_EQ(1000, t.Get()->seconds);
  EXPECT_EQ(999000000, t.Get()->nanoseconds);
  QxTime u = At(1000, 0);
  // With a zero nanosecond part a second is borrowed: 1000.000 s minus 1 ms is 999.999 s.
  u -= Ms(1);
  EXPECT_EQ(999, u.Get()->seconds);
  EXPECT_EQ(999000000, u.Get()->nanoseconds);
  // 999.999 s plus 2.5 s is 1002.499 s, a carry of three seconds.
  u += Ms(2500);
  EXPECT_EQ(1002, u.Get()->seconds);
  EXPECT_EQ(499000000, u.Get()->nanoseconds);
}

TEST(QxTimeTest, InfiniteTimeoutMakesAnyTimeUndefined) {
  QxTime plus = At(1000, 5);
  // Adding or subtracting the infinite timeout gives the undefined time, never a saturated finite
  // one.
  plus += kTimeoutInfinite;
  EXPECT_TRUE(plus.IsUndefined());
  QxTime minus = At(1000, 5);
  minus -= kTimeoutInfinite;
  EXPECT_TRUE(minus.IsUndefined());
  EXPECT_TRUE(QxTime(kTimeoutInfinite).IsUndefined());
  // A default QxTimeout is infinite, so a deadline built from it is undefined.
  EXPECT_TRUE(QxDeadline(QxTimeout()).IsUndefined());
  EXPECT_TRUE(kDeadlineInfinite.IsUndefined());
  // "No limit" plus or minus a finite time is still no limit.
  QxTime undefined = kDeadlineInfinite;
  undefined += Ms(1000);
  EXPECT_TRUE(undefined.IsUndefined());
  undefined -= Ms(1000);
  EXPECT_TRUE(undefined.IsUndefined());
}

TEST(QxTimeTest, TimeLeftFromAReference) {
  const QxTime t = At(1700000000, 250000000);
  struct {
    QxTimeout added;
    int want_ms;
  } const cases[] = {
      {Ms(2500), 2500},
      {QxTimeout(30, QxTimeout::Seconds), 30000},
      {Ms(18000000), 14400000},  // clamped when built
      {Ms(0), 0},
  };
  for (const auto& c : cases) {
    QxTime later = t;
    // Measuring from the fixed reference t instead of now makes each expected millisecond count
    // exact.
    later += c.added;
    EXPECT_EQ(c.want_ms, later.TimeLeftFrom(t).AsUnit(QxTimeout::Milliseconds))
        << c.added.ToString();
  }
}

TEST(QxTimeTest, UndefinedTimesLeaveInfiniteOrNoTime) {
  const QxTime t = At(1700000000, 0);
  // An undefined deadline leaves infinite time from any reference, while a defined time measured
  // from the undefined reference leaves none, so undefined counts as later than every time.
  EXPECT_TRUE(kDeadlineInfinite.TimeLeft().IsInfinite());
  EXPECT_TRUE(kDeadlineInfinite.TimeLeftFrom(t).IsInfinite());
  EXPECT_EQ(kTimeoutNowait, t.TimeLeftFrom(kDeadlineInfinite));
}

// A deadline that has passed leaves no time at all: a wait started after it
// must fail at once, never wait without a limit.
TEST(QxTimeTest, PassedDeadlineLeavesZero) {
  const QxTime reference = At(1700000000, 500000000);
  struct {
    int64_t seconds;
    int32_t nanoseconds;
  } const passed[] = {
      {1700000000 - 2, 500000000},  // 2 s before
      {1700000000, 499600000},      // 0.4 ms before, same second
      {1700000000 - 1, 999999999},  // 0.5 ms before, previous second
      {0, 0},                       // long ago
  };
  for (const auto& p : passed) {
    const QxTime deadline = At(p.seconds, p.nanoseconds);
    // Each passed deadline, even one under a millisecond before the reference, must give a finite
    // zero rather than a negative count, which is how the infinite timeout reads.
    const QxTimeout left = deadline.TimeLeftFrom(reference);
    EXPECT_FALSE(left.IsInfinite()) << p.seconds << "." << p.nanoseconds;
    EXPECT_EQ(0, left.AsUnit(QxTimeout::Milliseconds)) << p.seconds << "." << p.nanoseconds;
  }
  // QxTime built from a zero timeout is now, so past ends up one second ago and still defined.
  QxDeadline past(QxTime(Ms(0)));
  past -= QxTimeout(1, QxTimeout::Seconds);
  EXPECT_FALSE(past.IsUndefined());
  EXPECT_EQ(kTimeoutNowait, past.TimeLeft());
  // A zero timeout gives a deadline that is already due.
  EXPECT_EQ(kTimeoutNowait, QxDeadline(kTimeoutNowait).TimeLeft());
}

TEST(QxTimeTest, TimeLeftSaturatesInsteadOfWrapping) {
  const QxTime reference = At(1700000000, 0);
  // 25 days ahead: the millisecond difference does not fit 32 bits signed.
  const QxTime far = At(1700000000 + 25 * 86400, 0);
  EXPECT_EQ(kTimeoutMax, far.TimeLeftFrom(reference));
  const QxTime extreme = At(std::numeric_limits<int64_t>::max() - 1, 0);
  const QxTime ancient = At(std::numeric_limits<int64_t>::min(), 0);
  // Second values at both ends of int64 make even a 64-bit difference overflow; the result still
  // saturates to the maximum one way and to zero the other.
  EXPECT_EQ(kTimeoutMax, extreme.TimeLeftFrom(ancient));
  EXPECT_EQ(kTimeoutNowait, ancient.TimeLeftFrom(extreme));
}

TEST(QxTimeTest, DeadlineNormaliseKeepsPassedDeadlinesPassed) {
  QxDeadline past(QxTimeout(0, QxTimeout::Seconds));
  past -= QxTimeout(1, QxTimeout::Seconds);  // virtual Normalize runs here
  const TimeValue before = *past.Get();
  // Normalizing an already normal passed deadline again changes neither field and must not turn it
  // into the undefined time.
  past.Normalize();
  EXPECT_FALSE(past.IsUndefined());
  EXPECT_EQ(before.seconds, past.Get()->seconds);
  EXPECT_EQ(before.nanoseconds, past.Get()->nanoseconds);
  // QxTime() is the current time, so the passed deadline still orders before it.
  EXPECT_TRUE(past < QxTime());

  QxDeadline future(QxTimeout(1, QxTimeout::Seconds));
  const TimeValue at = *future.Get();
  future.Normalize();
  EXPECT_EQ(at.seconds, future.Get()->seconds);
  EXPECT_EQ(at.nanoseconds, future.Get()->nanoseconds);

  // Through the base class too (the sessions normalise a copy of the
  // caller's time as a QxDeadline).
  QxDeadline copied = At(10, 0);
  QxTime& as_time = copied;
  // Normalize is virtual, so the call through a QxTime reference reaches QxDeadline's version.
  as_time.Normalize();
  EXPECT_EQ(10, copied.Get()->seconds);
  // The RawTime fields 10 s and 1500000000 ns are copied into the deadline unchanged until
  // Normalize carries one second, giving 11 s and 500000000 ns.
  QxDeadline unnormal = RawTime(10, 1500000000);
  unnormal.Normalize();
  EXPECT_EQ(11, unnormal.Get()->seconds);
  EXPECT_EQ(500000000, unnormal.Get()->nanoseconds);
}

TEST(QxTimeTest, UndefinedIsTheGreatestTime) {
  const QxDeadline finite(QxTimeout(1, QxTimeout::Seconds));
  // Bound as a QxTime reference so that QxTime's operators are exercised: undefined orders after
  // every finite time and equals itself.
  const QxTime& inf = kDeadlineInfinite;
  EXPECT_TRUE(inf > finite);
  EXPECT_TRUE(finite < inf);
  EXPECT_TRUE(finite <= inf);
  EXPECT_FALSE(finite >= inf);
  EXPECT_FALSE(inf < finite);
  EXPECT_FALSE(inf <= finite);
  EXPECT_TRUE(inf >= finite);
  EXPECT_TRUE(inf <= inf);
  EXPECT_TRUE(inf >= inf);
  EXPECT_TRUE(inf == inf);
  EXPECT_FALSE(inf < inf);
  EXPECT_FALSE(inf > inf);
  EXPECT_FALSE(inf != inf);

  const QxTime a = At(100, 5);
  const QxTime b = At(100, 6);
  const QxTime c = At(101, 0);
  // Finite times order by seconds first, then by nanoseconds.
  EXPECT_TRUE(a < b && b < c && a < c);
  EXPECT_TRUE(c > a && a <= a && a >= a && a != b && a == At(100, 5));
}

TEST(QxTimeTest, NowHasMicrosecondResolution) {
  const QxTime now;
  EXPECT_FALSE(now.IsUndefined());
  // A nanosecond part that is a multiple of 1000 shows the current time is read with microsecond
  // resolution.
  EXPECT_EQ(0, now.Get()->nanoseconds % 1000);
  // Two seconds of slack allow for a second boundary between the two clock reads.
  EXPECT_LE(std::abs(now.Get()->seconds - static_cast<int64_t>(time(nullptr))), 2);
  const QxDeadline soon(QxTimeout(30, QxTimeout::Seconds));
  const QxTimeout left = soon.TimeLeft();
  // The 20 s floor leaves room for a slow run between building the deadline and asking for the
  // time left.
  EXPECT_GT(left, QxTimeout(20, QxTimeout::Seconds));
  EXPECT_LE(left, QxTimeout(30, QxTimeout::Seconds));
}

TEST(QxTimeTest, Texts) {
  UtcZone utc;
  // The fraction is printed in milliseconds without padding: 5000000 ns shows as '.5' and
  // 250000000 ns as '.250'.
  EXPECT_EQ("1970-01-01 00:00:00.5", At(0, 5000000).ToString());
  EXPECT_EQ("1970-01-01 00:00:00.250", At(0, 250000000).ToString());
  // 999999 ns is under one millisecond, so the fraction shows as '.0'.
  EXPECT_EQ("2023-11-14 22:13:20.0", At(1700000000, 999999).ToString());
  // The undefined time prints as its -1 s value, one second before the epoch.
  EXPECT_EQ("1969-12-31 23:59:59.0", kDeadlineInfinite.ToString());
}

TEST(QxTimeTest, FreeAdditionReturnsACopy) {
  const QxTime t = At(100, 0);
  // The free operator+ works in either order, returns a new time and leaves t unchanged.
  const QxTime a = t + Ms(1500);
  const QxTime b = Ms(1500) + t;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(101, a.Get()->seconds);
  EXPECT_EQ(500000000, a.Get()->nanoseconds);
  EXPECT_EQ(100, t.Get()->seconds);
}

}  // namespace
}  // namespace base
}  // namespace quvex
