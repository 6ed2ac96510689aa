// HandOffMutex: a mutex whose holder can let its waiters have it.
#include "base/qx_hand_off_mutex.h"

#include <stdexcept>
#include <thread>

namespace quvex {
namespace base {

constexpr std::chrono::microseconds HandOffMutex::kLongestHandOff;

void HandOffMutex::lock() {
  if (m_mutex.try_lock()) return;
  m_waiting.fetch_add(1, std::memory_order_relaxed);
  m_mutex.lock();
  m_waiting.fetch_sub(1, std::memory_order_relaxed);
  m_taken.fetch_add(1, std::memory_order_release);
}

void HandOffMutex::LetWaitersIn(std::unique_lock<HandOffMutex>& held) {
  if (held.mutex() != this || !held.owns_lock()) throw std::logic_error("LetWaitersIn without the mutex");
  const uint64_t waiting = m_waiting.load(std::memory_order_relaxed);
  if (waiting == 0) return;
  const uint64_t taken = m_taken.load(std::memory_order_relaxed);
  // `held` still says it owns the mutex: it does again before anyone looks.
  m_mutex.unlock();
  const auto until = std::chrono::steady_clock::now() + m_longest_hand_off;
  while (m_taken.load(std::memory_order_acquire) - taken < waiting && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  m_mutex.lock();
}

}  // namespace base
}  // namespace quvex
