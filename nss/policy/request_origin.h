// RequestOrigin: whoever made a check request and wants to hear when its
// file was not where the request names it.
//
// Between the moment a collector names a file and the moment a worker opens
// it, a user may rename a directory above it; the request then names a path
// that no longer exists, while the file is still to be checked. Only the
// collector knows how to find it again (the renames NSS lists after the
// request was made), so the worker hands such a request back to its origin.
//
// Thread-safety: FileGone is called by any check worker, at any time, also
// after the collector that made the request has stopped or gone; an
// implementation must be safe for concurrent use.
#ifndef QUVEX_NSS_POLICY_REQUEST_ORIGIN_H_
#define QUVEX_NSS_POLICY_REQUEST_ORIGIN_H_

#include "nss/policy/check_request.h"

namespace quvex {
namespace nss {

class RequestOrigin {
 public:
  virtual ~RequestOrigin() = default;

  // Nothing stands at the request's path: its open failed with ENOENT or
  // ENOTDIR. The request itself has had its ProcessingError action.
  virtual void FileGone(const request_t& request) = 0;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_REQUEST_ORIGIN_H_
