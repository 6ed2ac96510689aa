// Initializer: the configuration applied to the collector, the pool and the
// statistics.
#include "nss/daemon/initializer.h"

#include <string>
#include <typeinfo>

#include "base/qx_log.h"
#include "framework/command_line.h"
#include "framework/conf_loader.h"
#include "framework/pool_params.h"
#include "framework/version.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/vfs_exchange.h"

namespace quvex {
namespace nss {

using base::Log;

// The holder is cast in the initializer list, so a loader whose holder is not a ConfHolder throws
// std::bad_cast before the object exists. m_conf is a raw pointer into that holder and is only
// valid while the loader keeps it.
Initializer::Initializer(const boost::shared_ptr<ConfLoader>& loader,
                         collect_service_t collector, boost::shared_ptr<ThreadsPool> pool,
                         check_queue_t queue, stat_t stat)
    : InitializeInterface(loader, collector, pool),
      m_conf(&dynamic_cast<const ConfHolder&>(*loader->GetHolder())),
      m_collector(collector),
      m_queue(queue),
      m_stat(stat) {}

Initializer::~Initializer() {
  m_stat.reset();
  m_queue.reset();
  m_collector.reset();
}

// Uses the front of GetPools, so at least one pool must be registered before this is called.
ThreadsPool& Initializer::CheckPool() const {
  return dynamic_cast<ThreadsPool&>(*GetPools().front());
}

bool Initializer::Initialize() {
  VfsLog.Inherit(Log, m_conf->m_log_protocol ? "debug" : "info");
  const QxThreadsPool::Params params(m_conf->m_check_pool_options,
                                     m_conf->m_max_timeout_for_thread_activity, &Log);
  // The statistics are exported before the collector starts.
  m_stat->ExportTotalStat();
  // A check may run beside the daemon: its collector must not take the
  // running one's file events.
  if (gCheckOnly) {
    m_collector->Verify(m_conf);
  } else {
    m_collector->Start(m_conf);
  }
  ThreadsPool& pool = CheckPool();
  // The pool is set up only after the collector has started or been verified.
  pool.Initialize(*m_conf, params);
  if (!gCheckOnly && Log.IsInfoEnabled()) {
    // With params.m_min 2 and 8 staying threads, the banner reads "2/8 threads in pool".
    const std::string banner = "Quvex (R) NSS v" + GetVersion() + " started. " +
                               std::to_string(params.m_min) + "/" +
                               std::to_string(pool.GetStayingThreads()) +
                               " threads in pool. Requests in queue=" +
                               std::to_string(m_queue->Size()) + ".";
    Log.Write(base::kLogInfo, banner.c_str());
  }
  // Always true: failures reach the framework only as exceptions.
  return true;
}

// Takes the front pool as it is, with no cast, unlike CheckPool.
void Initializer::DumpThreads() { GetPools().front()->AppendStatistic(m_conf->m_base_dir); }

}  // namespace nss
}  // namespace quvex
