// VfsCollectService: the daemon's normal collector, following the NSS
// file-event epochs of every protected volume.
//
// Each Start drops the volumes of the previous Start (each removes its
// current epoch unlisted) and makes one NssVolume per protected volume:
// every entry of NSS/ProtectedVolumes, or, when that list is empty, every
// directory in NSS/NSSVolumesMountDir. The scan thread then runs one pass per
// QX_CHECK_PERIOD seconds (1 by default), in which every volume lists its
// closed epochs and hands each created or changed file to AddFile.
//
// Thread-safety: the volume list is used by the main thread (Start, the
// destructor) and the scan thread (passes), never at the same time: Start
// and the destructor stop the scan thread before they touch the list, and
// the framework's Suspend stops it before a reload.
#ifndef QUVEX_NSS_DAEMON_NSS_COLLECTOR_H_
#define QUVEX_NSS_DAEMON_NSS_COLLECTOR_H_

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "nss/daemon/collect_service.h"
#include "nss/daemon/collect_service_thread.h"

namespace quvex {
namespace nss {

class NssVolume;

class VfsCollectService : public CollectService {
 public:
  explicit VfsCollectService(check_queue_t queue);
  // Stops the scan thread (without a limit), then drops the volumes, each
  // removing its current epoch.
  ~VfsCollectService() override;

  // Interrupts the scan thread and waits at most `seconds` for it to end at
  // its next sleep; true when it has ended (also when there is none).
  bool Suspend(int seconds) override;
  // Stops a scan thread still running, stores the configuration, rebuilds
  // the volumes and starts the scan thread. A volume that cannot be made
  // throws (volumes made before it stay; no thread is started).
  void Start(const ConfHolder* conf) override;

  // The file handler of every volume: queues (path, size, modifier) through
  // AddRequest. Scan thread only.
  void AddFile(const std::string& path, uint64_t size,
               const std::string& modifier);

 private:
  void Run();
  void AddVolume(const std::string& name);

  CollectorThread m_thread;
  std::vector<boost::shared_ptr<NssVolume>> m_volumes;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_NSS_COLLECTOR_H_
