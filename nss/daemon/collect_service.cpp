// CollectService: the collector choice and the filter in front of the queue.
#include "nss/daemon/collect_service.h"

#include <sys/stat.h>

#include <cassert>
#include <stdexcept>
#include <string>

#include <boost/algorithm/string/predicate.hpp>

#include "base/qx_log.h"
#include "nss/daemon/nss_collector.h"
#include "nss/daemon/test_collector.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/paths.h"
#include "nss/policy/request_origin.h"

namespace quvex {
namespace nss {

boost::shared_ptr<CollectService> CollectService::Create(const char* name,
                                                         check_queue_t queue) {
  const std::string chosen = name == nullptr ? std::string() : name;
  if (chosen.empty() || boost::algorithm::iequals(chosen, "vfs")) {
    return boost::shared_ptr<CollectService>(new VfsCollectService(queue));
  }
  if (boost::algorithm::iequals(chosen, "test")) {
    return boost::shared_ptr<CollectService>(new TestCollectService(queue));
  }
  throw std::invalid_argument("unknown CollectService name: " + chosen);
}

CollectService::CollectService(check_queue_t queue)
    : m_queue(queue), m_conf(nullptr) {
  assert(m_queue && "m_queue");
}

CollectService::~CollectService() {}

bool CollectService::Suspend(int /*seconds*/) { return true; }

bool CollectService::Resume() { return true; }

void CollectService::Start(const ConfHolder* conf) { m_conf = conf; }

void CollectService::Verify(const ConfHolder* conf) { m_conf = conf; }

void CollectService::AddRequest(request_t request) {
  assert(m_conf && "m_conf");
  AddRequest(request, *m_conf);
}

bool CollectService::SizeOnDiskIsScanned(CheckRequest& request, int64_t limit) {
  // The size listed is that of the file the event named, which a rename may
  // have put another file in place of since: the skip is for the file the
  // worker would scan. The worker refuses a link, so one is taken as it is.
  struct stat status;
  if (::lstat(request.m_filename.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) == request.m_size) {
    return false;
  }
  request.m_size = static_cast<uint64_t>(status.st_size);
  return !request.IsSkippedBySize(limit);
}

void CollectService::AddRequest(request_t request, const ConfHolder& scope) {
  if (!PassesFilter(*request, scope)) return;
  // Described before it is queued: a worker that takes it names it where
  // its file is by then.
  const std::string described = base::Log.IsDebugEnabled() ? request->Describe() : std::string();
  const bool queued = m_queue->Push(request);
  if (base::Log.IsDebugEnabled()) {
    // A merge has no line above DEBUG: a user rewriting a file in a loop
    // would fill the log with them.
    const std::string line = (queued ? "Add to queue: " : "Already in queue: ") + described;
    base::Log.Write(base::kLogDebug, line.c_str());
  }
}

bool CollectService::PassesFilter(CheckRequest& request, const ConfHolder& scope) {
  const int64_t limit = scope.m_max_file_size_to_scan;
  if (request.IsSkippedBySize(limit) &&
      (!request.m_origin || request.m_origin->SizeIsListed() || !SizeOnDiskIsScanned(request, limit))) {
    if (base::Log.IsInfoEnabled()) {
      const std::string line = request.Describe() + "; max_size=" +
                               std::to_string(limit) + " -> skip check";
      base::Log.Write(base::kLogInfo, line.c_str());
    }
    return false;
  }
  return !SkippedAsExcluded(request, scope);
}

}  // namespace nss
}  // namespace quvex
