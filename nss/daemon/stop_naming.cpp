// StopNaming: the stop's clock for its questions to the volumes.
#include "nss/daemon/stop_naming.h"

namespace quvex {
namespace nss {

bool StopNaming::TimeLeft() {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_deadline) m_deadline = now + m_time;
  return now < *m_deadline;
}

}  // namespace nss
}  // namespace quvex
