// QxTimeout: the duration type of every blocking operation of the system.
//
// A timeout is a number of milliseconds between 0 and kMaxMilliseconds
// (4 hours) or infinite (all 32 bits set). Values saturate rather than
// overflow: construction, Set, += and -= never produce a finite value above
// the maximum, and -= never goes below zero. Configuration values given in
// seconds become timeouts with the unit Seconds; a negative value asks for an
// infinite timeout.
//
// Thread-safety: a plain value, not synchronised; each thread uses its own
// copies. The constants below are constant-initialised, so other units may
// read them during their own static initialisation. Nothing derives from this
// class; it is not deleted through a pointer.
#ifndef QUVEX_BASE_QX_TIMEOUT_H_
#define QUVEX_BASE_QX_TIMEOUT_H_

#include <sys/time.h>

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace quvex {
namespace base {

// Microsecond duration of the asynchronous waits; positive infinity means no
// limit.
typedef boost::posix_time::time_duration timeout_duration_t;

class QxTimeout {
 public:
  enum Unit : int { Seconds = 0, Milliseconds = 1 };

  static constexpr uint32_t kInfiniteValue = 0xFFFFFFFFu;
  static constexpr uint32_t kMaxMilliseconds = 14400000u;

  // Infinite.
  constexpr QxTimeout() : m_msec(kInfiniteValue) {}
  // A negative value gives an infinite timeout (the unit is then not looked
  // at); otherwise the value in the unit, clamped to the maximum. A unit other
  // than Seconds or Milliseconds throws QxParameterError ("Timeout::Set",
  // "Unit", the unit's number).
  constexpr QxTimeout(int value, Unit unit) : m_msec(FromValue(value, unit)) {}
  QxTimeout(const QxTimeout& other) = default;
  QxTimeout& operator=(const QxTimeout& other) = default;
  // The destructor is deliberately trivial (not virtual): that keeps the class
  // a literal type, so the constants below are constant-initialised and safe
  // to read from other units' static initialisation. Nothing derives from it.

  // Same rules as the constructor. When it throws, the object keeps the value
  // as milliseconds, unclamped.
  virtual void Set(int value, Unit unit);
  // Whole seconds (remainder dropped) or milliseconds; -1 when infinite,
  // whatever the unit. A bad unit of a finite timeout throws
  // QxParameterError ("Timeout::AsUnit", "Unit", the unit's number).
  virtual int AsUnit(Unit unit) const;
  // Null in, null out. Otherwise stores {-1, -1} first; returns null for an
  // infinite timeout (wait without limit), else fills the timeval and returns
  // it.
  virtual struct timeval* ToTimeval(struct timeval* out) const;
  // "inf", "0 ms", or the non-zero parts "<h> h ", " <m> m", " <s> s",
  // " <ms> ms" run together (e.g. " 1 s 500 ms", "1 h  30 s").
  virtual std::string ToString() const;
  virtual bool IsInfinite() const;
  // Saturating sum, then Clamp: never infinite (infinite + x is the maximum).
  virtual QxTimeout& operator+=(const QxTimeout& other);
  // 0 when this is smaller than other (unsigned), else the difference clamped.
  virtual QxTimeout& operator-=(const QxTimeout& other);
  // Compare the raw values: infinite is above every finite timeout.
  virtual bool operator<(const QxTimeout& other) const;
  virtual bool operator>(const QxTimeout& other) const;
  virtual bool operator<=(const QxTimeout& other) const;
  virtual bool operator>=(const QxTimeout& other) const;
  virtual bool operator==(const QxTimeout& other) const;
  virtual bool operator!=(const QxTimeout& other) const;
  // A value above the maximum (the infinite one included) becomes the maximum.
  virtual QxTimeout& Clamp();

  // Positive infinity when infinite, else the milliseconds in microseconds.
  timeout_duration_t ToDuration() const;

 private:
  [[noreturn]] static void ThrowBadUnit(const char* where, int unit);

  static constexpr uint32_t FromValue(int value, Unit unit) {
    if (value < 0) return kInfiniteValue;
    uint64_t msec = static_cast<uint64_t>(value);
    if (unit == Seconds) {
      msec *= 1000u;
    } else if (unit != Milliseconds) {
      ThrowBadUnit("Timeout::Set", static_cast<int>(unit));
    }
    return msec > kMaxMilliseconds ? kMaxMilliseconds
                                   : static_cast<uint32_t>(msec);
  }

  uint32_t m_msec;
};

extern const QxTimeout kTimeoutInfinite;  // (-1, Milliseconds): infinite
extern const QxTimeout kTimeoutNowait;    // (0, Milliseconds): 0 ms
extern const QxTimeout kTimeoutMax;       // (14400000, Milliseconds)

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_TIMEOUT_H_
