// ChangeMoment: the change-time clock read, and a stamp compared with it.
#include "base/qx_change_moment.h"

namespace quvex {
namespace base {

namespace {

const long kNanosecondsPerSecond = 1000000000L;

// The coarsest granularity `stamp` may have been cut to: the power of ten
// its nanoseconds end with, a whole second for none.
long GranularityBound(const struct timespec& stamp) {
  if (stamp.tv_nsec == 0) return kNanosecondsPerSecond;
  long unit = 1;
  while (stamp.tv_nsec % (unit * 10) == 0) unit *= 10;
  return unit;
}

}  // namespace

ChangeMoment ChangeMoment::Now() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return ChangeMoment(now);
}

bool ChangeMoment::Precedes(const struct timespec& ctime) const {
  const long unit = GranularityBound(ctime);
  const long cut = m_reading.tv_nsec - m_reading.tv_nsec % unit;
  return ctime.tv_sec < m_reading.tv_sec || (ctime.tv_sec == m_reading.tv_sec && ctime.tv_nsec < cut);
}

}  // namespace base
}  // namespace quvex
