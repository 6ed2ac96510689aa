// FollowedBound: the followed files that no request holds any more, by what
// keeping them is worth, and which goes first when there are too many.
//
// A file NSS listed as deleted is gone from the volume: it is kept only until
// the pass that settles it, in case a rename listed later shows that the
// deletion was another reading's, and counts against a room of its own. Of
// the others, at most `limit` are kept. A file reached where it was named is
// kept only in case a later rename shows that a decoy was reached instead:
// these go first, oldest first, without a word. A file a request or lookup
// missed is one a rename still has to find: when only such files are left,
// the room comes from the owner who holds the most of them, their oldest
// first, so that a user who makes files faster than they are settled pushes
// out their own before any other user's.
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
    std::string owner;  // of a kMissed file
    std::list<FollowedFile*>::iterator at;
  };

  explicit FollowedBound(size_t limit) : m_limit(limit) {}
  FollowedBound(const FollowedBound&) = delete;
  FollowedBound& operator=(const FollowedBound&) = delete;

  // Keeps `file` as `kind`, counted against `owner` when it was missed;
  // `place` is the file's own, which Remove takes back.
  void Add(FollowedFile* file, Kind kind, const std::string& owner, Place* place);
  void Remove(const Place& place);

  // The file to forget for room, the first that must go, or null while
  // within the bounds; `missed` tells that it is a missed one, which
  // deserves a word.
  FollowedFile* Excess(bool* missed) const;

  size_t Limit() const { return m_limit; }

 private:
  const size_t m_limit;
  std::list<FollowedFile*> m_deleted;
  std::list<FollowedFile*> m_reached;
  // The missed files by owner, oldest first, and the owners by how many
  // they hold.
  std::unordered_map<std::string, std::list<FollowedFile*>> m_owners;
  std::set<std::pair<size_t, std::string>> m_owner_sizes;
  size_t m_missed = 0;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_FOLLOWED_BOUND_H_
