// QxTime and QxDeadline: points in time (wall-clock UTC) and the deadlines
// built from them.
//
// A caller turns a timeout into a deadline (now plus the timeout), hands the
// deadline down, and every blocking step asks it for the time left
// (TimeLeft) and waits at most that long.
//
// A time can be undefined (all fields -1). An undefined time is a moment that
// never comes: it compares greater than every defined time, the time left
// until it is infinite, and an undefined deadline never expires. It is the
// only way to say "no limit": a deadline that has passed stays passed and
// leaves zero time, so a wait started after its deadline fails at once rather
// than blocking without limit.
//
// Thread-safety: plain values, not synchronised; each thread uses its own
// copies. ToString may run in many threads at once. kDeadlineInfinite is
// constant-initialised and only read.
#ifndef QUVEX_BASE_QX_TIME_H_
#define QUVEX_BASE_QX_TIME_H_

#include <cstdint>
#include <string>

#include "base/qx_timeout.h"

namespace quvex {
namespace base {

// What a QxTime stores: seconds since 1970-01-01 00:00:00 UTC and the
// nanoseconds of that second (0..999999999 once normalised).
struct TimeValue {
  int64_t seconds;
  int32_t nanoseconds;
};

class QxTime {
 public:
  // Tag of the constructor that makes an undefined time.
  struct UndefinedTag {};

  // The current time.
  QxTime();
  // Now plus the timeout; an infinite timeout gives an undefined time.
  explicit QxTime(const QxTimeout& timeout);
  // Copies the fields and normalises them (base normalisation).
  explicit QxTime(const TimeValue& value);
  // Undefined.
  constexpr explicit QxTime(UndefinedTag) : m_time{-1, -1} {}
  QxTime(const QxTime& other) = default;
  QxTime& operator=(const QxTime& other) = default;
  // Trivial destructor (see QxTimeout): keeps kDeadlineInfinite
  // constant-initialised. Times are values, never deleted through a pointer.

  // TimeLeftFrom(now).
  virtual QxTimeout TimeLeft() const;
  // Local time "%F %H:%M:%S" + "." + milliseconds without leading zeros
  // ("1970-01-01 00:00:00.5"); "undefined" when it cannot be formatted. An
  // undefined time is formatted as second -1 (".0").
  virtual std::string ToString() const;
  virtual const TimeValue* Get() const;
  virtual bool IsUndefined() const;
  // The current UTC time, microsecond resolution.
  virtual void SetNow();
  // An infinite timeout makes the time undefined; otherwise adds
  // (subtracts) the timeout, then Normalize (virtual).
  virtual QxTime& operator+=(const QxTimeout& timeout);
  virtual QxTime& operator-=(const QxTimeout& timeout);
  // The timeout from reference until this time: infinite when this is
  // undefined; 0 when the reference is undefined or this time lies before it
  // (a passed deadline leaves no time); else the difference in milliseconds,
  // saturated at the maximum timeout.
  virtual QxTimeout TimeLeftFrom(const QxTime& reference) const;
  // Order with undefined above every defined time; == and != compare fields.
  virtual bool operator<(const QxTime& other) const;
  virtual bool operator>(const QxTime& other) const;
  virtual bool operator<=(const QxTime& other) const;
  virtual bool operator>=(const QxTime& other) const;
  virtual bool operator==(const QxTime& other) const;
  virtual bool operator!=(const QxTime& other) const;
  // Moves whole seconds between the fields so that 0 <= nanoseconds <
  // 1000000000; nothing for an undefined time.
  virtual void Normalize();
  virtual QxTime& SetUndefined();

 protected:
  TimeValue m_time;
};

// A QxTime used as the moment by which an operation must end. Normalising a
// deadline never changes its meaning: one that has passed stays passed (and
// so expired); only an undefined deadline means no limit.
class QxDeadline : public QxTime {
 public:
  QxDeadline() = default;
  explicit QxDeadline(const QxTimeout& timeout);
  explicit QxDeadline(const TimeValue& value) : QxTime(value) {}
  constexpr explicit QxDeadline(UndefinedTag tag) : QxTime(tag) {}
  // The sessions copy a caller's QxTime into a QxDeadline.
  QxDeadline(const QxTime& other) : QxTime(other) {}  // NOLINT: implicit
  QxDeadline(const QxDeadline& other) = default;
  QxDeadline& operator=(const QxDeadline& other) = default;

  void Normalize() override;
};

// A copy of the time with the timeout added by operator +=.
QxTime operator+(const QxTimeout& timeout, const QxTime& time);
QxTime operator+(const QxTime& time, const QxTimeout& timeout);

// The undefined deadline: never expires.
extern const QxDeadline kDeadlineInfinite;

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_TIME_H_
