// The notifier that ends a synchronous wait once the last completion handler
// of the call has been released.
#include "ipc/transport/qx_asio_sync.h"

#include <boost/thread/thread_time.hpp>

namespace quvex {
namespace ipc {
namespace asio_sync {

void zero_ref_notifier_t::notify_data_t::notify(notify_data_t* data) {
  boost::lock_guard<boost::mutex> guard(data->m_mutex);
  data->m_notified = true;
  data->m_cond.notify_all();
}

std::shared_ptr<zero_ref_notifier_t> zero_ref_notifier_t::create() {
  std::shared_ptr<zero_ref_notifier_t> notifier(new zero_ref_notifier_t);
  notifier->m_self_ref = std::shared_ptr<notify_data_t>(&notifier->m_data, &notify_data_t::notify);
  return notifier;
}

zero_ref_notifier_t::notify_ref_t zero_ref_notifier_t::get_ref() {
  return notify_ref_t(shared_from_this(), m_self_ref);
}

void zero_ref_notifier_t::wait() {
  // When this was the last reference, notify() runs right here.
  m_self_ref.reset();
  boost::unique_lock<boost::mutex> lock(m_data.m_mutex);
  while (!m_data.m_notified) m_data.m_cond.wait(lock);
}

bool zero_ref_notifier_t::timed_wait(timeout_duration_t period) {
  m_self_ref.reset();
  // One slice: ends at the notification or when the period is over; a
  // spurious wake-up does not end it early.
  const boost::system_time until = base::UniversalTimeNow() + period;
  boost::unique_lock<boost::mutex> lock(m_data.m_mutex);
  while (!m_data.m_notified) {
    if (!m_data.m_cond.timed_wait(lock, until)) break;
  }
  return m_data.m_notified;
}

}  // namespace asio_sync
}  // namespace ipc
}  // namespace quvex
