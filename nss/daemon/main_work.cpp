// MainWork: creation and release of the daemon's parts.
#include "nss/daemon/main_work.h"

#include <cstdlib>

#include "framework/conf_loader.h"

namespace quvex {
namespace nss {

namespace {

// The statistics object goes through its virtual destructor, wherever its
// last owner lets it go.
void DestroyStat(QxStat* stat) { delete stat; }

}  // namespace

MainWork::MainWork() : MainFramework("quvex-nss", "nss"), m_conf(new ConfHolder) {}

MainWork::~MainWork() {
  ReleaseWork();
  m_loader.reset();
}

void MainWork::InitWork(boost::shared_ptr<ConfLoader> loader) {
  m_loader = loader;
  m_stat = stat_t(new QxStat(m_loader->GetSession(), m_conf->m_ipc_timeout, *m_conf),
                  &DestroyStat);
  m_queue = CheckQueue::Create();
  m_pool.reset(new ThreadsPool(m_queue, m_stat));
  m_collector = CollectService::Create(std::getenv("QX_COLLECT_SERVICE"), m_queue);
  m_initializer.reset(new Initializer(m_loader, m_collector, m_pool, m_queue, m_stat));
}

void MainWork::ReleaseWork() {
  m_stat.reset();
  m_initializer.reset();
  m_collector.reset();
  m_pool.reset();
  m_queue.reset();
  m_conf.reset();
}

PeriodicalCallPtr MainWork::GetPeriodicalCall() { return m_stat; }

InitializeInterfacePtr MainWork::GetInitializer() { return m_initializer; }

boost::shared_ptr<ConfHolderShared> MainWork::GetConfHolder() { return m_conf; }

}  // namespace nss
}  // namespace quvex
