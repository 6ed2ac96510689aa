// Building client sessions for the tests.
#ifndef QUVEX_TESTS_SESSIONS_SUPPORT_SESSION_HELPERS_H_
#define QUVEX_TESTS_SESSIONS_SUPPORT_SESSION_HELPERS_H_

#include <chrono>
#include <memory>
#include <string>

#include "base/qx_time.h"
#include "base/qx_timeout.h"
#include "ipc/sessions/qx_client_session.h"
#include "ipc/sessions/qx_pool_persistent_client.h"

namespace quvex {
namespace test {

struct ClientSession {
  std::shared_ptr<ipc::QxPersistentClientPoolManager> pool;
  std::shared_ptr<ipc::QxClientSession> session;
};

// A client session on a new persistent client pool, opened on `spec`.
// `acquireMs` < 0 leaves the acquire timeout infinite.
ClientSession OpenClientSession(const std::string& spec,
                                const ipc::ConnSettings& settings,
                                int acquireMs = 10000);

// Now + `ms` milliseconds.
base::QxDeadline DeadlineIn(int ms);

// Milliseconds elapsed since `start`.
long ElapsedMs(std::chrono::steady_clock::time_point start);

}  // namespace test
}  // namespace quvex

#endif  // QUVEX_TESTS_SESSIONS_SUPPORT_SESSION_HELPERS_H_
