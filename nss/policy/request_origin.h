// RequestOrigin: whoever made a check request and follows its file: where
// the file is now, and what its check found.
//
// Between the moment a collector names a file and the moment a worker opens
// it, a user may rename a directory above it; the request then names a path
// that no longer exists, or another file, while the file is still to be
// checked. Only the collector knows how to find it again (the renames NSS
// lists after the request was made): so the worker asks the origin where to
// open the file (PathToOpen), the queue asks it whether a waiting request
// still names the file at its path (CurrentPath), and the worker tells it
// what became of the check: nothing was there yet (TakeBackMissed), another
// file was there (TakeBackAnother), the file is held for its scan
// (FileOpened), the file was not there (FileGone), a rename took the file
// from its path before its action (TakeBackMoved), or the check reached it
// and ended (FileChecked).
//
// Thread-safety: every operation is called by any check worker, and
// CurrentPath also under the check queue's mutex, at any time, also after
// the collector that made the request has stopped or gone; an
// implementation must be safe for concurrent use. The defaults are those of
// an origin that follows nothing.
#ifndef QUVEX_NSS_POLICY_REQUEST_ORIGIN_H_
#define QUVEX_NSS_POLICY_REQUEST_ORIGIN_H_

#include <string>

#include "nss/policy/check_request.h"

namespace quvex {
namespace nss {

class RequestOrigin {
 public:
  virtual ~RequestOrigin() = default;

  // Where the request's file is now, as far as the origin knows: its path
  // where renames listed since the request was made have moved the file,
  // else the request's own path.
  virtual std::string CurrentPath(const CheckRequest& request) const { return request.m_filename; }
  // For a request that stays at its path while renames listed since have
  // moved its file's name (another reading's file may stand there): where
  // they put the name, else empty. Where nothing stands at the path any
  // more, the file is looked for there, as a worker that missed it would
  // have it looked for.
  virtual std::string PlaceMovedTo(const CheckRequest& /*request*/) const { return std::string(); }
  // The path a worker opens for the request, which it has not opened yet:
  // CurrentPath, and from then on the origin counts the request as opened
  // there (a rename listed later is the origin's to follow up).
  virtual std::string PathToOpen(const CheckRequest& request) { return CurrentPath(request); }

  // Nothing stands at the path a worker opened for the request (ENOENT or
  // ENOTDIR), where a rename not listed yet may have taken the file from: the
  // origin may take the request back (true) to have it opened again where
  // the renames listed next put the file, but not twice at one path; else
  // the worker gives it its failure.
  virtual bool TakeBackMissed(const request_t& /*request*/) { return false; }
  // A worker opened the request's file (request->m_file) where the origin
  // said it is now, another place than the request was made at: true when
  // it holds another file than the one the request was made for (as its
  // lookup found it), which a rename of another reading of a name may have
  // put there. The origin then takes the request back and looks for its
  // file at its other places: the file held is neither scanned for the
  // request nor a failure of it.
  virtual bool TakeBackAnother(const request_t& /*request*/) { return false; }
  // Nothing stands at the request's path: its open failed with ENOENT or
  // ENOTDIR. The request itself has had its ProcessingError action.
  virtual void FileGone(const request_t& request) = 0;
  // Whether the origin still follows its file (a volume whose stop has
  // followed its last renames, or that left the configuration, follows
  // nothing any more): only then does a file that left the request's path
  // get looked for where it went.
  virtual bool Follows() const { return true; }
  // A step of the request was refused because its path no longer leads to
  // the file a worker holds (a rename took it away, or put another file
  // there). While the origin follows the file, it takes it back, to be
  // checked where the renames listed next put it, and returns an empty
  // string; once it follows nothing any more, it returns where the file the
  // worker holds stands, of the places the renames listed until then may
  // have put it at (the request's path where it stands at none), for the
  // worker to name it there.
  virtual std::string TakeBackMoved(const request_t& request) {
    if (!Follows()) return request->m_filename;
    FileGone(request);
    return std::string();
  }
  // A worker opened the request's file (request->m_file) to scan it: until
  // the request ends, the file held is that worker's to check or name.
  virtual void FileOpened(const request_t& /*request*/) {}
  // The check reached the file it opened (request->m_file) and ended as it
  // should, its result handled.
  virtual void FileChecked(const request_t& /*request*/) {}
  // Whether a check of the origin's file reached what stands at `path` as
  // it is now, or a worker holds it so (and checks or names it), so that a
  // request still waiting there names nothing left unchecked. One lstat at
  // most.
  virtual bool CheckedAsItStands(const std::string& /*path*/) const { return false; }

  // Whether the request's size is the one NSS listed for the name the
  // request was made at. Where a rename has moved the file since, the size
  // listed may be that of another file the name denoted: a skip for its
  // size then goes by the file that stands at the path.
  virtual bool SizeIsListed() const { return true; }

  // What the origin follows: requests whose origins follow one file may
  // merge in the queue; two files that one path names at different times
  // may not, since a rename may take one of them away. Null: nothing is
  // followed, and any request at the path may merge.
  virtual const void* FollowedKey() const { return nullptr; }
  // For two origins of one followed file: whether this one's look at the
  // file came after `other`'s, so that a merge keeps what it found (a
  // request queued again after a miss carries an older look than one made
  // since).
  virtual bool LookedAfter(const RequestOrigin& /*other*/) const { return true; }
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_REQUEST_ORIGIN_H_
