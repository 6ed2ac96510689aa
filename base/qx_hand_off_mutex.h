// HandOffMutex: a mutex whose holder, in the middle of a long piece of work,
// can let the threads that wait for it have it before it goes on.
//
// A std::mutex that its holder unlocks and locks again at once is most often
// taken again by that holder: the waiter it woke runs on another processor,
// or not yet, and comes too late. LetWaitersIn releases the mutex until as
// many threads as were waiting for it have taken it, or until a short bound
// passes, so that a waiter preempted for long does not stall the holder; then
// it takes the mutex again. Only the threads that found it held are counted:
// the uncontended lock is the plain mutex's.
//
// Thread-safety: as std::mutex; it is Lockable for std::lock_guard and
// std::unique_lock.
#ifndef QUVEX_BASE_QX_HAND_OFF_MUTEX_H_
#define QUVEX_BASE_QX_HAND_OFF_MUTEX_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace quvex {
namespace base {

class HandOffMutex {
 public:
  // The longest LetWaitersIn leaves the mutex to the waiters by default.
  static constexpr std::chrono::microseconds kLongestHandOff{1000};

  explicit HandOffMutex(std::chrono::microseconds longest_hand_off = kLongestHandOff)
      : m_longest_hand_off(longest_hand_off) {}
  HandOffMutex(const HandOffMutex&) = delete;
  HandOffMutex& operator=(const HandOffMutex&) = delete;

  void lock();
  bool try_lock() { return m_mutex.try_lock(); }
  void unlock() { m_mutex.unlock(); }

  // Requires `held` to hold this mutex, and holds it again on return: in
  // between, the threads that were waiting for it have had it, as many as
  // get it within the bound.
  void LetWaitersIn(std::unique_lock<HandOffMutex>& held);
  // The threads waiting for it now.
  uint64_t Waiting() const { return m_waiting.load(std::memory_order_relaxed); }

 private:
  const std::chrono::microseconds m_longest_hand_off;
  std::mutex m_mutex;
  std::atomic<uint64_t> m_waiting{0};  // in lock(), the mutex held by another
  std::atomic<uint64_t> m_taken{0};    // by those, once they have it
};

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_HAND_OFF_MUTEX_H_
