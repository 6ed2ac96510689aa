// Eventually: polls a condition that another thread makes true, for up to
// 20 s (generous for a loaded machine), so that a test waits for the event
// itself, never for a fixed time.
#ifndef QUVEX_TESTS_BASE_SUPPORT_EVENTUALLY_H_
#define QUVEX_TESTS_BASE_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace quvex {
namespace test_support {

// True once `pred` holds; false when 20 s passed first.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_BASE_SUPPORT_EVENTUALLY_H_
