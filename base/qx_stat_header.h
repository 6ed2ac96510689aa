// The header of one block of a statistics file.
//
// The thread pools and the IPC pool managers append a block of counters per
// request to their statistics files; each block starts with this header,
// which shows the period the block covers, and the returned length of that
// period turns the counts into rates.
//
// Thread-safety: safe to call from any thread (the ctime texts are built by
// qx_local_time.h); the stream itself is the caller's to guard.
#ifndef QUVEX_BASE_QX_STAT_HEADER_H_
#define QUVEX_BASE_QX_STAT_HEADER_H_

#include <ctime>
#include <ostream>

namespace quvex {
namespace base {

// Writes a line of 70 '=', "start:  " + ctime(start), "curr:   " + ctime(now)
// and "period: <d>d <h>h <m>m <s>s\n\n" (days, hours of the day, minutes and
// seconds of the time since start, truncated toward zero, so negative for a
// start in the future). Returns the elapsed seconds.
int PrintStatisticsHeader(std::ostream& out, time_t start);

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_STAT_HEADER_H_
