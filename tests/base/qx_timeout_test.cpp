// QxTimeout: construction rules, saturating arithmetic, conversions and texts.
#include "base/qx_timeout.h"

#include <gtest/gtest.h>

#include "base/qx_exception.h"

namespace quvex {
namespace base {
namespace {

// Marks infinite in the test tables; Make turns it into a default QxTimeout.
constexpr uint32_t kInf = 0xFFFFFFFFu;

// The raw millisecond value (-1 as int for infinite).
int Msec(const QxTimeout& t) { return t.AsUnit(QxTimeout::Milliseconds); }

struct BuildCase {
  int value;
  int unit;
  int expected_ms;  // -1: infinite
};

TEST(QxTimeoutTest, ConstructionAndSetFollowTheSameRules) {
  // Any negative value is infinite; other values become milliseconds clamped to 14400000: 14401 s
  // gives 14400000, and so do 5000000 s and 2147483647 s, whose millisecond counts would not fit.
  const BuildCase cases[] = {
      {-1, QxTimeout::Milliseconds, -1},
      {-5, QxTimeout::Seconds, -1},
      {-1, 7, -1},  // negative wins before the unit is looked at
      {0, QxTimeout::Seconds, 0},
      {30, QxTimeout::Seconds, 30000},
      {14400, QxTimeout::Seconds, 14400000},
      {14401, QxTimeout::Seconds, 14400000},
      {5000000, QxTimeout::Seconds, 14400000},  // value x 1000 overflows 32 bits
      {2147483647, QxTimeout::Seconds, 14400000},
      {14400001, QxTimeout::Milliseconds, 14400000},
      {1999, QxTimeout::Milliseconds, 1999},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " unit " + std::to_string(c.unit));
    const QxTimeout built(c.value, static_cast<QxTimeout::Unit>(c.unit));
    EXPECT_EQ(c.expected_ms, Msec(built));
    EXPECT_EQ(c.expected_ms == -1, built.IsInfinite());
    // Set starts from a different value and must reach the same result as the constructor, so both
    // paths keep the same rules.
    QxTimeout set(5, QxTimeout::Milliseconds);
    set.Set(c.value, static_cast<QxTimeout::Unit>(c.unit));
    EXPECT_TRUE(set == built);
  }
  EXPECT_TRUE(QxTimeout().IsInfinite());
}

TEST(QxTimeoutTest, BadUnitThrowsWithItsNumber) {
  try {
    QxTimeout t(5, static_cast<QxTimeout::Unit>(7));
    FAIL() << "no exception";
  } catch (const QxParameterError& e) {
    // The constructor reports the bad unit under Set's name, so construction goes through Set.
    EXPECT_STREQ("Timeout::Set: the 'Unit' parameter contains invalid value '7'", e.what());
  }
  QxTimeout set(1, QxTimeout::Seconds);
  EXPECT_THROW(set.Set(20000000, static_cast<QxTimeout::Unit>(9)), QxParameterError);
  // The number stays as given, unclamped.
  EXPECT_EQ(20000000, Msec(set));

  const QxTimeout finite(1, QxTimeout::Seconds);
  try {
    finite.AsUnit(static_cast<QxTimeout::Unit>(2));
    FAIL() << "no exception";
  } catch (const QxParameterError& e) {
    EXPECT_STREQ("Timeout::AsUnit: the 'Unit' parameter contains invalid value '2'", e.what());
  }
  // The infinite timeout returns -1 before the unit is checked, so an invalid unit does not throw
  // for it.
  EXPECT_EQ(-1, kTimeoutInfinite.AsUnit(static_cast<QxTimeout::Unit>(2)));
}

TEST(QxTimeoutTest, Conversions) {
  const QxTimeout t(1999, QxTimeout::Milliseconds);
  // 1999 ms truncates to 1 s.
  EXPECT_EQ(1, t.AsUnit(QxTimeout::Seconds));
  struct timeval tv;
  // ToTimeval fills the given struct and returns its address; the infinite case below returns null
  // and writes -1 into both fields.
  EXPECT_EQ(&tv, t.ToTimeval(&tv));
  EXPECT_EQ(1, tv.tv_sec);
  EXPECT_EQ(999000, tv.tv_usec);
  EXPECT_EQ(boost::posix_time::microseconds(1999000), t.ToDuration());

  const QxTimeout zero(0, QxTimeout::Seconds);
  EXPECT_EQ(&tv, zero.ToTimeval(&tv));
  EXPECT_EQ(0, tv.tv_sec);
  EXPECT_EQ(0, tv.tv_usec);
  EXPECT_EQ(boost::posix_time::time_duration(0, 0, 0), zero.ToDuration());

  EXPECT_EQ(nullptr, kTimeoutInfinite.ToTimeval(&tv));
  EXPECT_EQ(-1, tv.tv_sec);
  EXPECT_EQ(-1, tv.tv_usec);
  // A null target gives null.
  EXPECT_EQ(nullptr, t.ToTimeval(nullptr));
  // Infinite maps to boost's positive infinite duration.
  EXPECT_TRUE(kTimeoutInfinite.ToDuration().is_pos_infinity());
}

struct ArithCase {
  uint32_t left;  // kInf for infinite
  char op;
  uint32_t right;
  int expected_ms;
};

QxTimeout Make(uint32_t ms) {
  return ms == kInf ? QxTimeout() : QxTimeout(static_cast<int>(ms), QxTimeout::Milliseconds);
}

// Infinite plus anything and infinite minus a finite amount give the maximum, 14400000; anything
// minus infinite gives zero, as does a subtraction that would go negative, such as 1000 minus
// 3000.
TEST(QxTimeoutTest, ArithmeticSaturatesAndNeverYieldsInfinite) {
  const ArithCase cases[] = {
      {kInf, '+', 0, 14400000},     {0, '+', kInf, 14400000},
      {kInf, '+', kInf, 14400000},  {kInf, '-', 1000, 14400000},
      {1000, '-', kInf, 0},         {kInf, '-', kInf, 0},
      {1000, '-', 3000, 0},         {3000, '-', 1000, 2000},
      {14000000, '+', 1000000, 14400000},
      {1500, '+', 2500, 4000},
  };
  for (const ArithCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.left) + c.op + std::to_string(c.right));
    QxTimeout t = Make(c.left);
    // Both compound operators return the object itself, checked by comparing addresses.
    QxTimeout& ref = c.op == '+' ? (t += Make(c.right)) : (t -= Make(c.right));
    EXPECT_EQ(&t, &ref);
    EXPECT_EQ(c.expected_ms, Msec(t));
  }
}

TEST(QxTimeoutTest, ComparisonsUseRawValues) {
  // Infinite compares greater than kTimeoutMax, though AsUnit reports it as -1.
  EXPECT_TRUE(kTimeoutInfinite > kTimeoutMax);
  EXPECT_TRUE(kTimeoutMax < kTimeoutInfinite);
  EXPECT_TRUE(QxTimeout() == kTimeoutInfinite);
  EXPECT_FALSE(QxTimeout() != kTimeoutInfinite);
  EXPECT_TRUE(kTimeoutNowait <= kTimeoutNowait);
  EXPECT_TRUE(kTimeoutNowait >= kTimeoutNowait);
  EXPECT_FALSE(kTimeoutNowait < kTimeoutNowait);
  EXPECT_EQ(0, Msec(kTimeoutNowait));
  EXPECT_EQ(14400000, Msec(kTimeoutMax));
  QxTimeout inf;
  // Clamp maps infinite to the maximum and returns the clamped value.
  EXPECT_EQ(14400000, Msec(inf.Clamp()));
}

TEST(QxTimeoutTest, Texts) {
  // The expected strings keep ToString's exact spacing, the leading space of values under an hour
  // and the space after the hours part, so a compared text must not be trimmed; a zero part is
  // left out, as in 1 h 30 s.
  const std::pair<uint32_t, const char*> cases[] = {
      {kInf, "inf"},
      {0, "0 ms"},
      {1, " 1 ms"},
      {1500, " 1 s 500 ms"},
      {30000, " 30 s"},
      {60000, " 1 m"},
      {61000, " 1 m 1 s"},
      {3600000, "1 h "},
      {3630000, "1 h  30 s"},
      {3661001, "1 h  1 m 1 s 1 ms"},
      {14400000, "4 h "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.second, Make(c.first).ToString()) << c.first;
  }
}

}  // namespace
}  // namespace base
}  // namespace quvex
