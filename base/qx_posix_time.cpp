// Wall-clock moments as boost posix times (see qx_posix_time.h).
#include "base/qx_posix_time.h"

#include <cstdint>

namespace quvex {
namespace base {

boost::posix_time::ptime PosixTimeOf(const QxTime& time) {
  const TimeValue* value = time.Get();
  // The clamp keeps the multiplication below within int64_t: 2^40 seconds times 1000000 is about
  // 1.1e18, under the type's 9.2e18.
  const int64_t kMaxSeconds = int64_t(1) << 40;
  int64_t seconds = value->seconds;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  if (seconds < -kMaxSeconds) seconds = -kMaxSeconds;
  // Adding 500 rounds to the nearest microsecond: 1499 ns gives 1 µs, and 1500 ns gives 2 µs.
  const int64_t micros = seconds * 1000000 + (value->nanoseconds + 500) / 1000;
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  return kEpoch + boost::posix_time::microseconds(micros);
}

boost::posix_time::ptime UniversalTimeNow() { return PosixTimeOf(QxTime()); }

}  // namespace base
}  // namespace quvex
