// What becomes of a request whose file its worker could not open: its
// origin hears of it (RequestOrigin::FileGone), so that the file is named as
// not scanned if nothing shows where it went; and IsGoneFile, which tells a
// file that is gone from one that failed otherwise; another file where a
// rename put the request's; and a file a rename took from its path after it
// was opened.
//
// Thread-safety: pure functions; the origin is safe for concurrent use.
#ifndef QUVEX_NSS_DAEMON_GONE_FILES_H_
#define QUVEX_NSS_DAEMON_GONE_FILES_H_

#include <string>

#include "nss/policy/check_request.h"

namespace quvex {
namespace nss {

// Whether nothing stands at `path` any more: its lstat fails with ENOENT or
// ENOTDIR (a directory on the way is gone, or is a file now).
bool IsGoneFile(const std::string& path);

// After a request failed: when its file was never opened (no ScannedFile:
// not found, a link on the way or in its place, not a regular file), hands
// it to its origin, if it has one.
void HandOverIfGone(const request_t& request);

// Before a request's failure is handled: true when its file was never opened
// because nothing stands at its path (IsGoneFile) and its origin takes it
// back to open it again once the renames made meanwhile are listed
// (RequestOrigin::TakeBackMissed); the failure is then no failure yet.
bool TakenBackIfMissed(const request_t& request);

// After a request's file was opened where its origin said it is now: true
// when another file than the request's stands there and its origin takes
// the request back (RequestOrigin::TakeBackAnother); the file held is let
// go, neither scanned for the request nor a failure.
bool TakenBackAsAnother(const request_t& request);

// A step of the request was refused because its path no longer leads to the
// file it holds (`why`, a FileMovedError's text): true when its origin
// still follows the file, which is then checked where the renames listed
// next put it (a DEBUG line says so), or when it follows nothing any more
// and the file is named in a WARN line where it stands, of the places the
// renames listed until then may have put it at; false when the refusal is
// the caller's to name (no origin, or the file stands at none of them).
bool HandedOverAsMoved(const request_t& request, const std::string& why);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_GONE_FILES_H_
