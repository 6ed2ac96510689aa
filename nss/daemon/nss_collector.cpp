// VfsCollectService: the volumes of the protected NSS volumes and their
// passes.
#include "nss/daemon/nss_collector.h"

#include <boost/bind/bind.hpp>
#include <boost/filesystem/operations.hpp>

#include "base/qx_log.h"
#include "nss/daemon/nss_volume.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/vfs_exchange.h"

namespace quvex {
namespace nss {

namespace {

const int kDefaultPeriod = 1;

}  // namespace

VfsCollectService::VfsCollectService(check_queue_t queue)
    : CollectService(queue) {}

VfsCollectService::~VfsCollectService() {
  // The thread first: it uses the volumes until it has ended.
  m_thread.Stop();
  m_volumes.clear();
}

bool VfsCollectService::Suspend(int seconds) {
  return m_thread.StopWithin(seconds);
}

void VfsCollectService::Start(const ConfHolder* conf) {
  // A thread left running by a Suspend that ran out still reads m_conf.
  m_thread.Stop();
  CollectService::Start(conf);
  m_volumes.clear();
  if (conf->m_protected_volumes.empty()) {
    namespace fs = boost::filesystem;
    for (fs::directory_iterator entry(conf->m_nss_volumes_mount_dir), end;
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
      AddVolume(name);
    }
  } else {
    for (const std::string& name : conf->m_protected_volumes) {
      if (!name.empty()) AddVolume(name);
    }
  }
  m_thread.Start(kDefaultPeriod, boost::bind(&VfsCollectService::Run, this));
}

void VfsCollectService::AddVolume(const std::string& name) {
  m_volumes.push_back(NssVolume::Create(name, m_conf));
}

void VfsCollectService::AddFile(const std::string& path, uint64_t size,
                                const std::string& modifier) {
  AddRequest(request_t(new CheckRequest(path, size, modifier),
                       CheckRequest::deleter()));
}

void VfsCollectService::Run() {
  if (VfsLog.IsDebugEnabled()) {
    VfsLog.Write(base::kLogDebug, "start scan volumes...");
  }
  using namespace boost::placeholders;
  const NssVolume::FileHandler handler =
      boost::bind(&VfsCollectService::AddFile, this, _1, _2, _3);
  for (const boost::shared_ptr<NssVolume>& volume : m_volumes) {
    volume->ProcessEvents(handler);
  }
}

}  // namespace nss
}  // namespace quvex
