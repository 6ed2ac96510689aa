// QxTime and QxDeadline (see qx_time.h).
#include "base/qx_time.h"

#include <sys/time.h>
#include <time.h>

#include <string>

#include "base/qx_local_time.h"

namespace quvex {
namespace base {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kNanosPerMilli = 1000000;

// Splits a nanosecond count that may lie outside one second into whole
// seconds (added to *seconds) and the rest in 0..999999999.
void CarryNanoseconds(int64_t* seconds, int64_t* nanos) {
  int64_t carry = *nanos / kNanosPerSecond;
  int64_t rest = *nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --carry;
  }
  *seconds += carry;
  *nanos = rest;
}

}  // namespace

const QxDeadline kDeadlineInfinite{QxTime::UndefinedTag()};

QxTime::QxTime() : m_time{0, 0} { SetNow(); }

QxTime::QxTime(const QxTimeout& timeout) : m_time{-1, -1} {
  if (timeout.IsInfinite()) return;
  SetNow();
  *this += timeout;
}

QxTime::QxTime(const TimeValue& value) : m_time(value) { QxTime::Normalize(); }

QxTimeout QxTime::TimeLeft() const { return TimeLeftFrom(QxTime()); }

std::string QxTime::ToString() const {
  // The seconds are formatted as a 32-bit time value, as the log readers and
  // the other tools of the system expect.
  const time_t seconds = static_cast<int32_t>(m_time.seconds);
  struct tm parts;
  char buf[64];
  if (!LocalTime(seconds, &parts)) return "undefined";
  const size_t length = strftime(buf, sizeof(buf), "%F %H:%M:%S", &parts);
  if (length == 0) return "undefined";
  return std::string(buf, length) + "." +
         std::to_string(m_time.nanoseconds / kNanosPerMilli);
}

const TimeValue* QxTime::Get() const { return &m_time; }

bool QxTime::IsUndefined() const {
  return m_time.seconds == -1 && m_time.nanoseconds == -1;
}

void QxTime::SetNow() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  m_time.seconds = now.tv_sec;
  m_time.nanoseconds = static_cast<int32_t>(now.tv_usec * 1000);
}

QxTime& QxTime::operator+=(const QxTimeout& timeout) {
  if (timeout.IsInfinite()) {
    SetUndefined();
    return *this;
  }
  // A moment that never comes stays so: "no limit" plus a finite time is
  // still no limit.
  if (IsUndefined()) return *this;
  int64_t seconds = m_time.seconds + timeout.AsUnit(QxTimeout::Seconds);
  int64_t nanos = static_cast<int64_t>(m_time.nanoseconds) +
                  (timeout.AsUnit(QxTimeout::Milliseconds) % 1000) * kNanosPerMilli;
  CarryNanoseconds(&seconds, &nanos);
  m_time.seconds = seconds;
  m_time.nanoseconds = static_cast<int32_t>(nanos);
  Normalize();
  return *this;
}

QxTime& QxTime::operator-=(const QxTimeout& timeout) {
  if (timeout.IsInfinite()) {
    SetUndefined();
    return *this;
  }
  if (IsUndefined()) return *this;
  int64_t seconds = m_time.seconds - timeout.AsUnit(QxTimeout::Seconds);
  int64_t nanos = static_cast<int64_t>(m_time.nanoseconds) -
                  (timeout.AsUnit(QxTimeout::Milliseconds) % 1000) * kNanosPerMilli;
  CarryNanoseconds(&seconds, &nanos);
  m_time.seconds = seconds;
  m_time.nanoseconds = static_cast<int32_t>(nanos);
  Normalize();
  return *this;
}

QxTimeout QxTime::TimeLeftFrom(const QxTime& reference) const {
  if (IsUndefined()) return kTimeoutInfinite;
  if (reference.IsUndefined()) return kTimeoutNowait;
  // Saturate the second difference first: only a window of a few hours around
  // the reference matters, and the 64-bit fields must not overflow nor the
  // result wrap into the negative (which would read as "infinite").
  const int64_t max_seconds = QxTimeout::kMaxMilliseconds / 1000 + 1;
  int64_t seconds;
  if (__builtin_sub_overflow(m_time.seconds, reference.m_time.seconds, &seconds)) {
    seconds = m_time.seconds < reference.m_time.seconds ? -max_seconds : max_seconds;
  }
  if (seconds > max_seconds) seconds = max_seconds;
  if (seconds < -max_seconds) seconds = -max_seconds;
  const int64_t millis =
      (static_cast<int64_t>(m_time.nanoseconds) - reference.m_time.nanoseconds) /
          kNanosPerMilli +
      seconds * 1000;
  // A time before the reference (a deadline that has passed) leaves no time.
  if (millis <= 0) return kTimeoutNowait;
  if (millis >= QxTimeout::kMaxMilliseconds) return kTimeoutMax;
  return QxTimeout(static_cast<int>(millis), QxTimeout::Milliseconds);
}

namespace {

// Order of two defined times.
int CompareDefined(const TimeValue& a, const TimeValue& b) {
  if (a.seconds != b.seconds) return a.seconds < b.seconds ? -1 : 1;
  if (a.nanoseconds != b.nanoseconds) return a.nanoseconds < b.nanoseconds ? -1 : 1;
  return 0;
}

}  // namespace

bool QxTime::operator<(const QxTime& other) const {
  if (other.IsUndefined()) return !IsUndefined();
  if (IsUndefined()) return false;
  return CompareDefined(m_time, other.m_time) < 0;
}

bool QxTime::operator>(const QxTime& other) const {
  if (other.IsUndefined()) return false;
  if (IsUndefined()) return true;
  return CompareDefined(m_time, other.m_time) > 0;
}

bool QxTime::operator<=(const QxTime& other) const {
  if (other.IsUndefined()) return true;
  if (IsUndefined()) return false;
  return CompareDefined(m_time, other.m_time) <= 0;
}

bool QxTime::operator>=(const QxTime& other) const {
  if (other.IsUndefined()) return IsUndefined();
  if (IsUndefined()) return true;
  return CompareDefined(m_time, other.m_time) >= 0;
}

bool QxTime::operator==(const QxTime& other) const {
  return m_time.seconds == other.m_time.seconds &&
         m_time.nanoseconds == other.m_time.nanoseconds;
}

bool QxTime::operator!=(const QxTime& other) const { return !(*this == other); }

void QxTime::Normalize() {
  if (IsUndefined()) return;
  int64_t seconds = m_time.seconds;
  int64_t nanos = m_time.nanoseconds;
  CarryNanoseconds(&seconds, &nanos);
  m_time.seconds = seconds;
  m_time.nanoseconds = static_cast<int32_t>(nanos);
}

QxTime& QxTime::SetUndefined() {
  m_time.seconds = -1;
  m_time.nanoseconds = -1;
  return *this;
}

QxDeadline::QxDeadline(const QxTimeout& timeout) : QxTime(timeout) {}

// A passed deadline is kept as it is: turning it into "undefined" would make a
// late operation wait without any limit. Only the fields are normalised.
void QxDeadline::Normalize() { QxTime::Normalize(); }

QxTime operator+(const QxTimeout& timeout, const QxTime& time) {
  QxTime result(time);
  result += timeout;
  return result;
}

QxTime operator+(const QxTime& time, const QxTimeout& timeout) {
  QxTime result(time);
  result += timeout;
  return result;
}

}  // namespace base
}  // namespace quvex
