// QxTimeout arithmetic and texts (see qx_timeout.h).
#include "base/qx_timeout.h"

#include <string>

#include "base/qx_exception.h"

namespace quvex {
namespace base {

// Constant-initialised (constexpr constructors), so that code running during
// other units' static initialisation already sees their values.
const QxTimeout kTimeoutInfinite(-1, QxTimeout::Milliseconds);
const QxTimeout kTimeoutNowait(0, QxTimeout::Milliseconds);
const QxTimeout kTimeoutMax(static_cast<int>(QxTimeout::kMaxMilliseconds),
                            QxTimeout::Milliseconds);

// FromValue is constexpr and reaches this only for a bad unit. In a constant initialiser that path
// is not a constant expression, so the error shows at compile time; at run time the throw goes to
// the caller.
void QxTimeout::ThrowBadUnit(const char* where, int unit) {
  throw QxParameterError(where, "Unit", std::to_string(unit));
}

void QxTimeout::Set(int value, Unit unit) {
  if (value < 0) {
    m_msec = kInfiniteValue;
    return;
  }
  // Widened to 64 bits so that seconds times 1000 cannot wrap: 2147483647 seconds gives about
  // 2.1e12 ms, which the saturation below cuts to 14400000.
  uint64_t msec = static_cast<uint64_t>(value);
  switch (unit) {
    case Seconds:
      msec *= 1000u;
      break;
    case Milliseconds:
      break;
    default:
      m_msec = static_cast<uint32_t>(value);
      ThrowBadUnit("Timeout::Set", static_cast<int>(unit));
  }
  // Saturate before narrowing, so that a large number of seconds ends at the
  // maximum instead of wrapping.
  m_msec = msec > kMaxMilliseconds ? kMaxMilliseconds : static_cast<uint32_t>(msec);
  Clamp();
}

int QxTimeout::AsUnit(Unit unit) const {
  if (IsInfinite()) return -1;
  switch (unit) {
    case Seconds:
      return static_cast<int>(m_msec / 1000u);
    case Milliseconds:
      return static_cast<int>(m_msec);
  }
  // Reached only when a finite timeout is asked for a number cast into Unit that is neither of its
  // two members.
  throw QxParameterError("Timeout::AsUnit", "Unit",
                         std::to_string(static_cast<int>(unit)));
}

struct timeval* QxTimeout::ToTimeval(struct timeval* out) const {
  if (out == nullptr) return nullptr;
  out->tv_sec = -1;
  out->tv_usec = -1;
  if (IsInfinite()) return nullptr;
  out->tv_sec = static_cast<time_t>(m_msec / 1000u);
  // For example, 1500 ms gives tv_sec 1 and tv_usec 500000.
  out->tv_usec = static_cast<suseconds_t>((m_msec % 1000u) * 1000u);
  return out;
}

std::string QxTimeout::ToString() const {
  if (IsInfinite()) return "inf";
  if (m_msec == 0) return "0 ms";
  // For example, 5430500 ms splits into 1 h, 30 m, 30 s and 500 ms and reads "1 h  30 m 30 s 500
  // ms", keeping both the space after "h" and the one before "30".
  uint32_t rest = m_msec;
  const uint32_t hours = rest / 3600000u;
  rest %= 3600000u;
  const uint32_t minutes = rest / 60000u;
  rest %= 60000u;
  const uint32_t seconds = rest / 1000u;
  const uint32_t msec = rest % 1000u;
  std::string text;
  if (hours != 0) text += std::to_string(hours) + " h ";
  if (minutes != 0) text += " " + std::to_string(minutes) + " m";
  if (seconds != 0) text += " " + std::to_string(seconds) + " s";
  if (msec != 0) text += " " + std::to_string(msec) + " ms";
  return text;
}

bool QxTimeout::IsInfinite() const { return m_msec == kInfiniteValue; }

QxTimeout& QxTimeout::operator+=(const QxTimeout& other) {
  // Summed in 64 bits: two maxima give 28800000, cut to 14400000, and infinite (4294967295) plus
  // anything also lands on the maximum.
  const uint64_t sum = static_cast<uint64_t>(m_msec) + other.m_msec;
  m_msec = sum > kMaxMilliseconds ? kMaxMilliseconds : static_cast<uint32_t>(sum);
  return Clamp();
}

QxTimeout& QxTimeout::operator-=(const QxTimeout& other) {
  // Guarded so the unsigned difference cannot wrap: 100 minus 300 gives 0. Infinite minus 300
  // gives 4294966995, which Clamp cuts to the maximum.
  m_msec = m_msec < other.m_msec ? 0u : m_msec - other.m_msec;
  return Clamp();
}

bool QxTimeout::operator<(const QxTimeout& other) const { return m_msec < other.m_msec; }
bool QxTimeout::operator>(const QxTimeout& other) const { return m_msec > other.m_msec; }
bool QxTimeout::operator<=(const QxTimeout& other) const { return m_msec <= other.m_msec; }
bool QxTimeout::operator>=(const QxTimeout& other) const { return m_msec >= other.m_msec; }
bool QxTimeout::operator==(const QxTimeout& other) const { return m_msec == other.m_msec; }
bool QxTimeout::operator!=(const QxTimeout& other) const { return m_msec != other.m_msec; }

QxTimeout& QxTimeout::Clamp() {
  if (m_msec > kMaxMilliseconds) m_msec = kMaxMilliseconds;
  return *this;
}

timeout_duration_t QxTimeout::ToDuration() const {
  if (IsInfinite()) return timeout_duration_t(boost::posix_time::pos_infin);
  // Widened before multiplying: the maximum, 14400000 ms, is 14400000000 µs, which is beyond 32
  // bits.
  return boost::posix_time::microseconds(static_cast<int64_t>(m_msec) * 1000);
}

}  // namespace base
}  // namespace quvex
