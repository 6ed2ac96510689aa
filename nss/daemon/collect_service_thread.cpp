// CollectorThread: the pass-and-sleep loop of the collectors.
#include "nss/daemon/collect_service_thread.h"

#include <climits>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread_time.hpp>

#include "base/qx_log.h"
#include "base/qx_posix_time.h"

namespace quvex {
namespace nss {

// Reads QX_CHECK_PERIOD as a base-10 number and clamps it to int's range; when the variable is
// unset, default_period is used. Text with no leading digits gives 0.
int CollectorPeriod(int default_period) {
  const char* text = std::getenv("QX_CHECK_PERIOD");
  if (text == nullptr) return default_period;
  const long period = std::strtol(text, nullptr, 10);
  if (period > INT_MAX) return INT_MAX;
  if (period < INT_MIN) return INT_MIN;
  return static_cast<int>(period);
}

CollectorThread::~CollectorThread() { Stop(); }

void CollectorThread::Start(int default_period,
                            const boost::function<void()>& pass) {
  // Joins any running loop first, so each CollectorThread runs at most one pass loop.
  Stop();
  m_thread = boost::thread(&CollectorThread::Run, default_period, pass);
}

bool CollectorThread::StopWithin(int seconds) {
  if (!m_thread.joinable()) return true;
  // A negative wait counts as zero. Returns false when the thread has not ended in time; it is
  // then still joinable.
  m_thread.interrupt();
  return m_thread.timed_join(
      boost::posix_time::seconds(seconds < 0 ? 0 : seconds));
}

void CollectorThread::Stop() {
  if (!m_thread.joinable()) return;
  m_thread.interrupt();
  m_thread.join();
}

bool CollectorThread::AskedToEnd() { return boost::this_thread::interruption_requested(); }

void CollectorThread::Run(int default_period,
                          const boost::function<void()>& pass) {
  const int period = CollectorPeriod(default_period);
  for (;;) {
    {
      // A stop request is only acted on after the pass ends, at the sleep or interruption point.
      // The pass can still poll AskedToEnd to end early.
      boost::this_thread::disable_interruption whole_pass;
      try {
        pass();
      } catch (const std::exception& e) {
        if (base::Log.IsErrorEnabled()) {
          const std::string line = std::string("processor: ") + e.what();
          base::Log.Write(base::kLogError, line.c_str());
        }
      }
    }
    // With a period of zero or less, passes run back to back.
    if (period > 0) {
      boost::this_thread::sleep(base::UniversalTimeNow() + boost::posix_time::seconds(period));
    } else {
      boost::this_thread::interruption_point();
    }
  }
}

}  // namespace nss
}  // namespace quvex
