// MainWork: the daemon's work object, which the framework's run function
// drives through its virtual operations.
//
// The constructor creates the configuration holder with every default. After
// the first configuration load InitWork creates, in this order, the
// statistics object, the check queue, the check worker pool, the collector
// chosen by QX_COLLECT_SERVICE and the Initializer, storing each as soon as it
// exists. ReleaseWork lets them go in the order the daemon must come down:
// statistics, initializer, collector (its thread joined, the files recorded
// since its last pass named in the log, its epochs removed), pool (its
// workers stopped; the statistics, held also by the pool, export a last time
// over the agent session, which lives as long as the loader), queue (pending
// requests dropped), configuration. The destructor runs ReleaseWork
// too, so that order holds on every way out, and drops the loader last.
//
// Thread-safety: main thread only.
#ifndef QUVEX_NSS_DAEMON_MAIN_WORK_H_
#define QUVEX_NSS_DAEMON_MAIN_WORK_H_

#include <boost/shared_ptr.hpp>

#include "framework/main_framework.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/collect_service.h"
#include "nss/daemon/initializer.h"
#include "nss/daemon/qx_stat.h"
#include "nss/daemon/threads_pool.h"
#include "nss/policy/conf_holder.h"

namespace quvex {
namespace nss {

class MainWork : public MainFramework {
 public:
  // Program name "quvex-nss", short name "nss".
  MainWork();
  ~MainWork() override;

  // Creates the parts (see the file comment). An unknown QX_COLLECT_SERVICE
  // value throws std::invalid_argument.
  void InitWork(boost::shared_ptr<ConfLoader> loader) override;
  void ReleaseWork() override;
  PeriodicalCallPtr GetPeriodicalCall() override;
  InitializeInterfacePtr GetInitializer() override;
  boost::shared_ptr<ConfHolderShared> GetConfHolder() override;

 private:
  boost::shared_ptr<Initializer> m_initializer;
  boost::shared_ptr<ConfHolder> m_conf;
  boost::shared_ptr<ThreadsPool> m_pool;
  collect_service_t m_collector;
  stat_t m_stat;
  check_queue_t m_queue;
  boost::shared_ptr<ConfLoader> m_loader;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_MAIN_WORK_H_
