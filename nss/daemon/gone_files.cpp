// IsGoneFile and the hand-over of a request whose file was never opened.
#include "nss/daemon/gone_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/qx_log.h"
#include "nss/policy/request_origin.h"

namespace quvex {
namespace nss {

bool IsGoneFile(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

void HandOverIfGone(const request_t& request) {
  // Whatever kept the open from the file (a directory renamed away, a link
  // put where it was), its origin follows it all the same: this only tells
  // that it was not scanned here.
  if (request->m_origin && !request->m_file) request->m_origin->FileGone(request);
}

bool TakenBackIfMissed(const request_t& request) {
  return request->m_origin && !request->m_file && IsGoneFile(request->m_filename) &&
         request->m_origin->TakeBackMissed(request);
}

bool TakenBackAsAnother(const request_t& request) {
  if (!request->m_origin || !request->m_file || !request->m_origin->TakeBackAnother(request)) return false;
  request->m_file.reset();
  return true;
}

bool HandedOverAsMoved(const request_t& request, const std::string& why) {
  if (!request->m_origin || !request->m_origin->Follows()) return false;
  if (base::Log.IsDebugEnabled()) {
    const std::string line = request->Describe(" - ") + why + ": checked again where the renames listed next put it";
    base::Log.Write(base::kLogDebug, line.c_str());
  }
  request->m_origin->FileGone(request);
  return true;
}

}  // namespace nss
}  // namespace quvex
