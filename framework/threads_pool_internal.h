// Test hook of BaseThreadsPool: a function the thread that appends a pool's
// statistics block runs once the block is printed and before it is written,
// so that a test can have the pool count work at that very step.
//
// Thread-safety: the hook is set and read under a mutex; set it while no
// statistics are appended, and clear it (an empty function) before the test
// ends.
#ifndef QUVEX_FRAMEWORK_THREADS_POOL_INTERNAL_H_
#define QUVEX_FRAMEWORK_THREADS_POOL_INTERNAL_H_

#include <functional>

namespace threads_pool_internal {

void SetAfterStatisticPrinted(std::function<void()> hook);

}  // namespace threads_pool_internal

#endif  // QUVEX_FRAMEWORK_THREADS_POOL_INTERNAL_H_
