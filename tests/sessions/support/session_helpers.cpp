/*
 * Builds client sessions for tests. Each call makes a new persistent client pool on the
 * QxIpcFactory singleton, wraps it in a QxClientSession and opens it on the given spec, returning
 * both shared pointers together. DeadlineIn and ElapsedMs convert between milliseconds and the
 * deadline and steady-clock types.
 */
#include "sessions/support/session_helpers.h"

#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"

namespace quvex {
namespace test {

ClientSession OpenClientSession(const std::string& spec,
                                const ipc::ConnSettings& settings,
                                int acquireMs) {
  ClientSession made;
  made.pool = std::make_shared<ipc::QxPersistentClientPoolManager>(
      patterns::QxSingleton<ipc::QxIpcFactory>::Instance());
  made.session = std::make_shared<ipc::QxClientSession>(made.pool);
  if (acquireMs >= 0) {
    made.session->SetAcquireTimeout(
        base::QxTimeout(acquireMs, base::QxTimeout::Milliseconds));
  }
  made.session->Open(spec, settings);
  return made;
}

base::QxDeadline DeadlineIn(int ms) {
  return base::QxDeadline(base::QxTimeout(ms, base::QxTimeout::Milliseconds));
}

// duration_cast truncates, so 1.9 ms elapsed reads as 1.
long ElapsedMs(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start)
          .count());
}

}  // namespace test
}  // namespace quvex
