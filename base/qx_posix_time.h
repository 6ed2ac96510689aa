// Moments of the system's wall clock as boost posix times, made without the
// C library's time-zone lock.
//
// boost's microsec_clock and get_system_time split the clock into date and
// time of day with gmtime_r, which takes that lock. A fork while another
// thread held it would leave it held for good in the child, whose next such
// reading would never return. The wall clock is read with gettimeofday and
// turned into a posix time by arithmetic alone.
//
// Thread-safety: both functions are safe for concurrent use.
#ifndef QUVEX_BASE_QX_POSIX_TIME_H_
#define QUVEX_BASE_QX_POSIX_TIME_H_

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "base/qx_time.h"

namespace quvex {
namespace base {

// The UTC moment of a defined QxTime, nanoseconds rounded to the nearest
// microsecond; seconds beyond 2^40 either way are clamped, far past any real
// deadline and within the range of a posix time.
boost::posix_time::ptime PosixTimeOf(const QxTime& time);

// The current UTC time, microsecond resolution.
boost::posix_time::ptime UniversalTimeNow();

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_POSIX_TIME_H_
