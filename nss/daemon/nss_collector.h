// VfsCollectService: the daemon's normal collector, following the NSS
// file-event epochs of every protected volume.
//
// Each Start sets up one NssVolume per protected volume: every entry of
// NSS/ProtectedVolumes, or, when that list is empty, every directory in
// NSS/NSSVolumesMountDir. A reload must not let files through unscanned, so
// a volume of the previous Start that stays configured (same name, same
// mount directory) is kept with its epochs; a new one is made; one that
// leaves the configuration gets a last pass, which queues what it recorded,
// before it goes (removing its epochs). The scan thread then runs one pass
// per QX_CHECK_PERIOD seconds (1 by default), in which every volume lists its
// closed epochs and hands each created or changed file to AddFile. At a stop
// nothing is checked any more: a pass in progress ends at its next event,
// naming the events its listing still holds, and when the collector goes the
// files recorded since the last pass are listed once more only to be named in
// the log. The named files gather in a queue of their own, which no worker
// takes from: it merges a file's repeated events and names each file that
// still exists once, with its latest size, when it goes; a file that waits in
// the check queue too is left to that one's naming.
//
// Thread-safety: the volume list is used by the main thread (Start, the
// destructor) and the scan thread (passes), never at the same time: Start
// and the destructor stop the scan thread before they touch the list, and
// the framework's Suspend stops it before a reload.
#ifndef QUVEX_NSS_DAEMON_NSS_COLLECTOR_H_
#define QUVEX_NSS_DAEMON_NSS_COLLECTOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "nss/daemon/collect_service.h"
#include "nss/daemon/collect_service_thread.h"
#include "nss/daemon/nss_volume.h"

namespace quvex {
namespace nss {

class VfsCollectService : public CollectService {
 public:
  explicit VfsCollectService(check_queue_t queue);
  // Stops the scan thread (without a limit); lists what each volume has
  // recorded since its last pass and names every file of it that would
  // have been queued, with those a stop left unhandled in a pass, in the
  // WARN line of the requests that the queue drops ("[<path>] size=<size> -
  // not scanned: dropped from the queue at shutdown"), once, when the file
  // still exists (or when no time is left to ask; see ~CheckQueue), unless
  // the check queue, which names its own requests when it goes, holds it
  // waiting where the renames listed so far have put it (the queue's
  // requests take those paths first, TakeCurrentPaths: the queue names them
  // after the volumes, which follow the renames, have gone), and both queues
  // look for their files beneath the volumes of the mount directory the
  // events were recorded under (SetVolumesDirectory); then drops the
  // volumes, each removing its epochs. A volume whose listing fails logs one
  // ERROR line ("Error in process " + name + ": " + reason) and goes all
  // the same. The readings of the names are searched, in the pass a stop
  // cuts short and here, only while the stop's time for its questions lasts
  // (the check queue's StopNaming, given to each volume): the names left
  // then are named at their first reading, as listed, after one WARN line
  // that says so ("no time left to look for the other readings of the
  // listed names: the next " + count + " are named at their first reading
  // only"), written before any name.
  ~VfsCollectService() override;

  // Interrupts the scan thread and waits at most `seconds` for it to end at
  // its next sleep; true when it has ended (also when there is none).
  bool Suspend(int seconds) override;
  // Stops a scan thread still running, stores the configuration, keeps,
  // makes and retires volumes (see the file comment) and starts the scan
  // thread. A volume is made again after a failure (one ERROR line each);
  // one that cannot be made in three attempts throws; every volume, old or
  // new, then stays in the list until the collector goes, and no thread is
  // started.
  void Start(const ConfHolder* conf) override;
  // Checks every configured volume (NssVolume::Check): the volumes' epochs
  // belong to the daemon that may be running.
  void Verify(const ConfHolder* conf) override;

  // The file handler of every volume: queues (path, size, modifier) through
  // AddRequest, the request knowing its origin. Scan thread only.
  void AddFile(const std::string& path, uint64_t size,
               const std::string& modifier,
               const std::shared_ptr<RequestOrigin>& origin);
  // The file handler of the last pass of a leaving volume (main thread, the
  // scan thread stopped): the scope is that of the configuration under
  // which the volume recorded its events, since the new one no longer
  // covers the volume.
  void AddFileWithin(const ConfHolder& scope, const std::string& path,
                     uint64_t size, const std::string& modifier,
                     const std::shared_ptr<RequestOrigin>& origin);

 private:
  // The protected volumes' names; logs "Add <name> to protection list" for
  // each directory found when NSS/ProtectedVolumes is empty.
  static std::vector<std::string> ConfiguredVolumes(const ConfHolder& conf);
  void Run();
  // Moves the volume out of `previous` into the list when it is there,
  // else makes it.
  void AddVolume(const std::string& name,
                 std::vector<boost::shared_ptr<NssVolume>>* previous);
  // The last pass of every volume of `previous` that `names` no longer
  // holds under the same path; each then leaves `previous` and goes.
  void RetireVolumes(const std::vector<std::string>& names,
                     std::vector<boost::shared_ptr<NssVolume>>* previous);
  // Whether `volume` is what the stored configuration calls `name`: the
  // same name under the same mount directory.
  bool IsConfiguredAs(const NssVolume& volume, const std::string& name) const;
  NssVolume::FileHandler FileHandler();
  // The destructor's last listing (see there).
  void NameLastEvents();
  // The file handler of what a stop leaves unchecked: the file joins
  // m_unscanned when the queue would have taken it under `scope`.
  void NameFileWithin(const ConfHolder& scope, const std::string& path, uint64_t size,
                      const std::string& modifier, const std::shared_ptr<RequestOrigin>& origin);
  // The scope under which the volumes recorded their events: the kept one,
  // or the stored configuration before any Start has kept one.
  const ConfHolder& RecordedScope() const;

  // Keeps what decides which files are queued (mount directory, protected
  // volumes, included and excluded paths, size limit) from `conf`.
  void KeepScope(const ConfHolder& conf);

  CollectorThread m_thread;
  std::vector<boost::shared_ptr<NssVolume>> m_volumes;
  // The scope of the last successful Start; the holder is rewritten in
  // place by a reload, so leaving volumes need a copy.
  std::unique_ptr<ConfHolder> m_scope;
  // The files named at the stop (see the file comment); filled by the scan
  // thread in a pass that the stop cuts short, then by the main thread once
  // the scan thread has ended. Its existence checks share the time of the
  // check queue's, which is dropped later in the same stop.
  check_queue_t m_unscanned;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_NSS_COLLECTOR_H_
