// HandOffMutex: a holder that lets the waiters in has them take the mutex
// before it takes it again, whichever thread the scheduler favours; and only
// the holder may.
#include "base/qx_hand_off_mutex.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/eventually.h"

namespace quvex {
namespace base {
namespace {

using test_support::Eventually;

// A bound no scheduler reaches: each waiter surely has the mutex first.
constexpr std::chrono::microseconds kPatient = std::chrono::seconds(60);

TEST(HandOffMutexTest, TheThreadsWaitingHaveTheMutexBeforeItsHolderGoesOn) {
  HandOffMutex mutex(kPatient);
  std::unique_lock<HandOffMutex> held(mutex);
  // A plain unlock and lock at once would most often keep the waiters out.
  for (const int waiters : {1, 3}) {
    std::atomic<int> had{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
      threads.emplace_back([&] {
        std::lock_guard<HandOffMutex> lock(mutex);
        ++had;
      });
    }
    ASSERT_TRUE(Eventually([&] { return mutex.Waiting() == static_cast<uint64_t>(waiters); }));
    mutex.LetWaitersIn(held);
    EXPECT_TRUE(held.owns_lock());
    EXPECT_EQ(waiters, had.load());
    EXPECT_EQ(0u, mutex.Waiting());
    held.unlock();
    for (std::thread& thread : threads) thread.join();
    held.lock();
  }
}

TEST(HandOffMutexTest, OnlyItsHolderLetsWaitersIn) {
  HandOffMutex mutex;
  std::unique_lock<HandOffMutex> not_held(mutex, std::defer_lock);
  EXPECT_THROW(mutex.LetWaitersIn(not_held), std::logic_error);
  std::unique_lock<HandOffMutex> held(mutex);
  mutex.LetWaitersIn(held);
  EXPECT_TRUE(held.owns_lock());
}

}  // namespace
}  // namespace base
}  // namespace quvex
