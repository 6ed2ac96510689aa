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
  if (!request->m_origin) return false;
  const std::string left_at = request->m_origin->TakeBackMoved(request);
  if (left_at.empty()) {
    if (base::Log.IsDebugEnabled()) {
      const std::string line =
          request->Describe(" - ") + why + ": checked again where the renames listed next put it";
      base::Log.Write(base::kLogDebug, line.c_str());
    }
    return true;
  }
  // Nobody follows the file any more (the stop has listed its last
  // renames): it is named where it stands, if one of the places they may
  // have put it at holds it; else the refusal at the path is all there is
  // to say.
  if (left_at == request->m_filename) return false;
  if (base::Log.IsWarnEnabled()) {
    const std::string line = CheckRequest::Describe(left_at, request->m_size, " - not checked: renamed here from [") +
                             request->m_filename + "] before its action at shutdown (" + why + ")";
    base::Log.Write(base::kLogWarn, line.c_str());
  }
  return true;
}

}  // namespace nss
}  // namespace quvex
