// VfsCollectService: the volumes of the protected NSS volumes and their
// passes.
#include "nss/daemon/nss_collector.h"

#include <algorithm>

#include <boost/bind/bind.hpp>
#include <boost/ref.hpp>
#include <boost/filesystem/operations.hpp>

#include "base/qx_log.h"
#include "framework/threads_pool.h"
#include "nss/daemon/nss_volume.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/paths.h"
#include "nss/policy/vfs_exchange.h"

namespace quvex {
namespace nss {

namespace {

const int kDefaultPeriod = 1;
// Passes a leaving volume gets at most before it goes.
const int kLastPasses = 3;
// Attempts at making a volume before the Start fails.
const int kMakeAttempts = 3;

}  // namespace

VfsCollectService::VfsCollectService(check_queue_t queue)
    : CollectService(queue), m_unscanned(CheckQueue::CreateSharingChecks(*queue)) {}

VfsCollectService::~VfsCollectService() {
  // The thread first: it uses the volumes until it has ended.
  m_thread.Stop();
  NameLastEvents();
  // The requests' origins follow the renames only while the volumes live,
  // and the queue names its requests after they have gone.
  m_queue->TakeCurrentPaths();
  if (m_scope || m_conf != nullptr) {
    const std::string& volumes = RecordedScope().m_nss_volumes_mount_dir;
    m_queue->SetVolumesDirectory(volumes);
    m_unscanned->SetVolumesDirectory(volumes);
  }
  // A file may wait in the check queue too, which names it when it goes:
  // once is enough, with the latest size. The rest are named here, in the
  // order found.
  for (const request_t& request : m_unscanned->TakeAll()) {
    if (!m_queue->MergeIntoWaiting(*request)) m_unscanned->Push(request);
  }
  m_unscanned.reset();
  m_volumes.clear();
}

void VfsCollectService::NameLastEvents() {
  // The volumes remove their epochs when they go, and with them what NSS
  // recorded since the last pass; nothing is checked any more. So a last
  // pass lists those files, and each that the queue would have taken is
  // named as the requests the queue drops are, for the administrator to
  // have it scanned.
  if (m_volumes.empty()) return;
  using namespace boost::placeholders;
  const NssVolume::FileHandler handler = boost::bind(&VfsCollectService::NameFileWithin, this,
                                                     boost::cref(RecordedScope()), _1, _2, _3, _4);
  for (const boost::shared_ptr<NssVolume>& volume : m_volumes) {
    volume->ProcessLastEvents(handler);
  }
  // Said before the names, which are logged when the queues go.
  const size_t unsearched = m_queue->GetStopNaming()->Unsearched();
  if (unsearched != 0 && base::Log.IsWarnEnabled()) {
    const std::string line = "no time left to look for the other readings of the listed names: the next " +
                             std::to_string(unsearched) + " are named at their first reading only";
    base::Log.Write(base::kLogWarn, line.c_str());
  }
}

void VfsCollectService::NameFileWithin(const ConfHolder& scope, const std::string& path,
                                       uint64_t size, const std::string& modifier,
                                       const std::shared_ptr<RequestOrigin>&) {
  const request_t request(new CheckRequest(path, size, modifier), CheckRequest::deleter());
  if (PassesFilter(*request, scope)) m_unscanned->Push(request);
}

bool VfsCollectService::Suspend(int seconds) {
  return m_thread.StopWithin(seconds);
}

void VfsCollectService::Start(const ConfHolder* conf) {
  // A thread left running by a Suspend that ran out still reads m_conf.
  m_thread.Stop();
  CollectService::Start(conf);
  const std::vector<std::string> names = ConfiguredVolumes(*conf);
  std::vector<boost::shared_ptr<NssVolume>> previous;
  previous.swap(m_volumes);
  // Leaving volumes go first: a new volume resets NSS's event list, which
  // would drop what a leaving one on the same NSS volume still holds.
  RetireVolumes(names, &previous);
  try {
    for (const std::string& name : names) AddVolume(name, &previous);
  } catch (...) {
    // The daemon ends after a failed Start: every volume is dropped with
    // the collector, the old ones included, and removes its epochs then.
    m_volumes.insert(m_volumes.end(), previous.begin(), previous.end());
    throw;
  }
  KeepScope(*conf);
  for (const boost::shared_ptr<NssVolume>& volume : m_volumes) {
    volume->SetExclusion([this](const std::string& path) { return IsExcluded(path, *m_conf); });
  }
  m_thread.Start(kDefaultPeriod, boost::bind(&VfsCollectService::Run, this));
}

void VfsCollectService::Verify(const ConfHolder* conf) {
  CollectService::Verify(conf);
  for (const std::string& name : ConfiguredVolumes(*conf)) {
    NssVolume::Check(name, conf);
  }
}

void VfsCollectService::KeepScope(const ConfHolder& conf) {
  std::unique_ptr<ConfHolder> scope(new ConfHolder);
  scope->m_nss_volumes_mount_dir = conf.m_nss_volumes_mount_dir;
  scope->m_protected_volumes = conf.m_protected_volumes;
  scope->m_included_paths = conf.m_included_paths;
  scope->m_excluded_paths = conf.m_excluded_paths;
  scope->m_max_file_size_to_scan = conf.m_max_file_size_to_scan;
  m_scope = std::move(scope);
}

std::vector<std::string> VfsCollectService::ConfiguredVolumes(
    const ConfHolder& conf) {
  std::vector<std::string> names;
  if (!conf.m_protected_volumes.empty()) {
    for (const std::string& name : conf.m_protected_volumes) {
      if (!name.empty()) names.push_back(name);
    }
    return names;
  }
  namespace fs = boost::filesystem;
  for (fs::directory_iterator entry(conf.m_nss_volumes_mount_dir), end;
       entry != end; ++entry) {
    const std::string name = entry->path().filename().string();
    if (name == "." || name == ".." ||
        !fs::is_directory(fs::status(entry->path()))) {
      continue;
    }
    if (base::Log.IsInfoEnabled()) {
      const std::string line = "Add " + name + " to protection list";
      base::Log.Write(base::kLogInfo, line.c_str());
    }
    names.push_back(name);
  }
  return names;
}

bool VfsCollectService::IsConfiguredAs(const NssVolume& volume,
                                       const std::string& name) const {
  return volume.GetName() == name &&
         volume.GetPath() == m_conf->m_nss_volumes_mount_dir + name;
}

void VfsCollectService::AddVolume(
    const std::string& name,
    std::vector<boost::shared_ptr<NssVolume>>* previous) {
  // A volume that stays configured keeps its epochs: the events recorded
  // since the last pass are listed by the next one, as if no reload had
  // happened, and the volume is never without an active epoch.
  for (auto volume = previous->begin(); volume != previous->end(); ++volume) {
    if (!IsConfiguredAs(**volume, name)) continue;
    m_volumes.push_back(*volume);
    previous->erase(volume);
    return;
  }
  // A failed Start ends a reloading daemon, and the files it has queued go
  // unscanned with it: one failed reply must not decide that. Nothing of a
  // volume is followed before it is made, so making it again loses no event.
  for (int attempt = 1;; ++attempt) {
    try {
      m_volumes.push_back(NssVolume::Create(name, m_conf));
      m_volumes.back()->SetStopNaming(m_queue->GetStopNaming());
      return;
    } catch (const std::exception& e) {
      if (attempt == kMakeAttempts) throw;
      if (base::Log.IsErrorEnabled()) {
        const std::string line = "Can`t add " + name + " to protection list: " + e.what() +
                                 "; trying again";
        base::Log.Write(base::kLogError, line.c_str());
      }
    }
  }
}

void VfsCollectService::RetireVolumes(
    const std::vector<std::string>& names,
    std::vector<boost::shared_ptr<NssVolume>>* previous) {
  // What a leaving volume recorded while it was protected is still checked:
  // a last pass queues it (the queue survives reloads), then the volume goes
  // and removes its epochs. A staying volume would meet a failed request
  // again at its next pass; a leaving one has no next pass, so its last one
  // is repeated a few times before the volume goes.
  using namespace boost::placeholders;
  const NssVolume::FileHandler handler = boost::bind(&VfsCollectService::AddFileWithin, this,
                                                     boost::cref(RecordedScope()), _1, _2, _3, _4);
  for (auto volume = previous->begin(); volume != previous->end();) {
    const NssVolume& current = **volume;
    if (std::any_of(names.begin(), names.end(), [&](const std::string& name) {
          return IsConfiguredAs(current, name);
        })) {
      ++volume;
      continue;
    }
    for (int pass = 0; pass < kLastPasses; ++pass) {
      if ((*volume)->ProcessEvents(handler)) break;
    }
    volume = previous->erase(volume);
  }
}

const ConfHolder& VfsCollectService::RecordedScope() const {
  return m_scope ? *m_scope : *m_conf;
}

NssVolume::FileHandler VfsCollectService::FileHandler() {
  using namespace boost::placeholders;
  return boost::bind(&VfsCollectService::AddFile, this, _1, _2, _3, _4);
}

void VfsCollectService::AddFile(const std::string& path, uint64_t size,
                                const std::string& modifier,
                                const std::shared_ptr<RequestOrigin>& origin) {
  AddFileWithin(*m_conf, path, size, modifier, origin);
}

void VfsCollectService::AddFileWithin(const ConfHolder& scope, const std::string& path,
                                      uint64_t size, const std::string& modifier,
                                      const std::shared_ptr<RequestOrigin>& origin) {
  const request_t request(new CheckRequest(path, size, modifier), CheckRequest::deleter());
  request->m_origin = origin;
  AddRequest(request, scope);
}

void VfsCollectService::Run() {
  if (VfsLog.IsDebugEnabled()) {
    VfsLog.Write(base::kLogDebug, "start scan volumes...");
  }
  using namespace boost::placeholders;
  const NssVolume::FileHandler handler = FileHandler();
  const NssVolume::FileHandler at_stop = boost::bind(&VfsCollectService::NameFileWithin, this,
                                                     boost::cref(*m_conf), _1, _2, _3, _4);
  for (const boost::shared_ptr<NssVolume>& volume : m_volumes) {
    // The stop's last pass lists the other volumes' epochs.
    if (BaseThreadsPool::IsStopProcess()) return;
    volume->ProcessEvents(handler, at_stop);
  }
}

}  // namespace nss
}  // namespace quvex
