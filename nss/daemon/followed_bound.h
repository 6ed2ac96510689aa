// FollowedBound: the followed files that no request holds any more, by what
// keeping them is worth, and which goes first when there are too many.
//
// A file NSS listed as deleted is gone from the volume: it is kept only until
// the pass that settles it, in case a rename listed later shows that the
// deletion was another reading's, and counts against a room of its own. Of
// the others, at most `limit` are kept: a file a check reached, in case a
// later rename shows that a decoy was reached instead, and a file no check
// reached (a request or lookup missed it, or none was made), which a rename
// still has to find. When there are too many, the room comes from the owner
// who holds the most of them, their files a check reached first, oldest
// first, then the others: a user who makes files faster than they are
// settled pushes out their own before any other user's. The owner of a file
// a check reached is whose that file was; of one that was missed, whose the
// place it was missed at is.
//
// Thread-safety: requires external synchronization (FollowedFiles' mutex).
#ifndef QUVEX_NSS_DAEMON_FOLLOWED_BOUND_H_
#define QUVEX_NSS_DAEMON_FOLLOWED_BOUND_H_

#include <cstddef>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace quvex {
namespace nss {

struct FollowedFile;

class FollowedBound {
 public:
  // What keeping a file is worth.
  enum class Kind { kDeleted, kReached, kMissed };
  // Where a kept file stands in the bound (a FollowedFile carries one).
  struct Place {
    Kind kind = Kind::kReached;
    std::string owner;  // of a file not deleted
    std::list<FollowedFile*>::iterator at;
  };

  explicit FollowedBound(size_t limit) : m_limit(limit) {}
  FollowedBound(const FollowedBound&) = delete;
  FollowedBound& operator=(const FollowedBound&) = delete;

  // Keeps `file` as `kind`, counted against `owner` unless deleted; `place`
  // is the file's own, which Remove takes back.
  void Add(FollowedFile* file, Kind kind, const std::string& owner, Place* place);
  void Remove(const Place& place);

  // The file to forget for room, the first that must go, or null while
  // within the bounds; `kind` tells which kind it is: only a deleted one
  // goes without a word.
  FollowedFile* Excess(Kind* kind) const;

  size_t Limit() const { return m_limit; }

 private:
  // An owner's files, oldest first.
  struct Owned {
    std::list<FollowedFile*> reached;
    std::list<FollowedFile*> missed;
    size_t Size() const { return reached.size() + missed.size(); }
  };

  const size_t m_limit;
  std::list<FollowedFile*> m_deleted;
  // The files not deleted by owner, and the owners by how many they hold.
  std::unordered_map<std::string, Owned> m_owners;
  std::set<std::pair<size_t, std::string>> m_owner_sizes;
  size_t m_kept = 0;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_FOLLOWED_BOUND_H_
