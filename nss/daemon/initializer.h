// Initializer: applies the daemon's configuration to its working parts, at
// start-up and after every reload.
//
// Initialize, in order: the management-file log takes the main log's
// settings (debug when Logging/LogProtocol is on, else info); the pool
// settings are parsed from NSS/CheckPoolOptions; the statistics are exported;
// the collector sets up its volumes (keeping those that stay configured, with
// their epochs) and (re)starts its thread, or in check-only mode only tests
// them (CollectService::Verify); the check
// worker pool applies its settings, reopens the quvexd connection set and,
// unless check-only, starts its workers; and, unless check-only, the start
// banner is logged. SIGUSR1 (DumpThreads) writes the pool's statistics into
// General/BaseDir.
//
// The framework's base holds the loader, the one pool (the check workers) and
// the one blocking connection (the collector), and halts both before a reload
// or a shutdown.
//
// Thread-safety: main thread only, as the framework calls it.
#ifndef QUVEX_NSS_DAEMON_INITIALIZER_H_
#define QUVEX_NSS_DAEMON_INITIALIZER_H_

#include <boost/shared_ptr.hpp>

#include "framework/initialize_interface.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/collect_service.h"
#include "nss/daemon/qx_stat.h"
#include "nss/daemon/threads_pool.h"

namespace quvex {
namespace nss {

class ConfHolder;

class Initializer : public InitializeInterface {
 public:
  // The loader's holder must be a ConfHolder (std::bad_cast otherwise).
  Initializer(const boost::shared_ptr<ConfLoader>& loader, collect_service_t collector,
              boost::shared_ptr<ThreadsPool> pool, check_queue_t queue, stat_t stat);
  ~Initializer() override;

  // See the file comment; true, or throws.
  bool Initialize() override;
  // The pool's statistics files in General/BaseDir.
  void DumpThreads() override;

 private:
  // The first registered pool as the check worker pool (std::bad_cast for a
  // pool of another type).
  ThreadsPool& CheckPool() const;

  const ConfHolder* m_conf;
  collect_service_t m_collector;
  check_queue_t m_queue;
  stat_t m_stat;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_INITIALIZER_H_
