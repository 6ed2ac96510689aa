// TestCollectService: a development collector that queues every non-empty
// regular file of one local directory (QX_CHECK_DIR), not recursing, at
// every pass: QX_CHECK_PERIOD seconds apart, 10 by default. Nothing is
// remembered between passes, so every file is queued again each time.
//
// Thread-safety: as CollectService; the scan thread is started, stopped and
// joined by the main thread only.
#ifndef QUVEX_NSS_DAEMON_TEST_COLLECTOR_H_
#define QUVEX_NSS_DAEMON_TEST_COLLECTOR_H_

#include <string>

#include "nss/daemon/collect_service.h"
#include "nss/daemon/collect_service_thread.h"

namespace quvex {
namespace nss {

class TestCollectService : public CollectService {
 public:
  // The directory is QX_CHECK_DIR, which must name a directory (links
  // followed): else std::invalid_argument "can`t find directory name in
  // QX_CHECK_DIR".
  explicit TestCollectService(check_queue_t queue);
  // Stops the scan thread, waiting without a limit.
  ~TestCollectService() override;

  // Interrupts the scan thread and waits at most `seconds` for it to end at
  // its next sleep; true when it has ended.
  bool Suspend(int seconds) override;
  // Stops a scan thread still running, stores the configuration and starts
  // the scan thread again.
  void Start(const ConfHolder* conf) override;

 private:
  void Run();

  CollectorThread m_thread;
  std::string m_directory;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_TEST_COLLECTOR_H_
