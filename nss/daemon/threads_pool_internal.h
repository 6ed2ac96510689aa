// Test hook of ThreadsPool: a function a worker runs with the file's path
// between the first scan of a known virus and the load of its body for the
// cure scan, so that a test can change the file at that very step.
//
// Thread-safety: the hook is set and read under a mutex; set it while no
// worker runs (tests do it in their fixture), and clear it (an empty
// function) before the test ends.
#ifndef QUVEX_NSS_DAEMON_THREADS_POOL_INTERNAL_H_
#define QUVEX_NSS_DAEMON_THREADS_POOL_INTERNAL_H_

#include <functional>
#include <string>

namespace quvex {
namespace nss {
namespace threads_pool_internal {

void SetBeforeCureLoad(std::function<void(const std::string& path)> hook);

}  // namespace threads_pool_internal
}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_THREADS_POOL_INTERNAL_H_
