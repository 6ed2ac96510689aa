// Local calendar time that a forked child can still read.
//
// The C library converts times under a time-zone lock of its own. A fork
// while another thread held it would leave it held for good in the child,
// whose first conversion would never return. Every local-time conversion of
// the programs goes through these functions, which hold one mutex across the
// conversion; a fork takes that mutex first, so no conversion is under way in
// any thread when the child is made. (Wall-clock readings that need no
// calendar avoid the lock altogether: qx_posix_time.h.)
//
// Thread-safety: safe for concurrent use; the mutex is never held while
// anything else is locked inside it.
#ifndef QUVEX_BASE_QX_LOCAL_TIME_H_
#define QUVEX_BASE_QX_LOCAL_TIME_H_

#include <ctime>
#include <string>

namespace quvex {
namespace base {

// localtime_r: false when the time cannot be converted.
bool LocalTime(time_t when, struct tm* parts);

// ctime_r's text ("Thu Dec 14 21:50:03 2026\n"), empty when the time cannot
// be converted.
std::string CtimeText(time_t when);

// Makes the conversions' lock and registers its fork handlers, if not done
// yet. The log, whose own lock is held around a conversion, calls it before it
// registers its handlers, so that a fork takes the log's lock first (the
// prepare handlers run last registered first).
void RegisterLocalTimeForkHandlers();

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_LOCAL_TIME_H_
