// FollowedBound: the kept followed files by kind and owner.
#include "nss/daemon/followed_bound.h"

namespace quvex {
namespace nss {

void FollowedBound::Add(FollowedFile* file, Kind kind, const std::string& owner, Place* place) {
  place->kind = kind;
  place->owner.clear();
  if (kind == Kind::kDeleted) {
    // Deleted files go in a list of their own and are not counted in m_kept, so they fill a
    // separate room that Excess checks first.
    place->at = m_deleted.insert(m_deleted.end(), file);
    return;
  }
  place->owner = owner;
  Owned& owned = m_owners[owner];
  // The pair is keyed by the owner's count, so the old pair is erased before the count grows and a
  // new one is added after; a new owner has a count of 0 and no pair yet.
  if (owned.Size() != 0) m_owner_sizes.erase(std::make_pair(owned.Size(), owner));
  std::list<FollowedFile*>& files = kind == Kind::kReached ? owned.reached : owned.missed;
  place->at = files.insert(files.end(), file);
  m_owner_sizes.emplace(owned.Size(), owner);
  ++m_kept;
}

void FollowedBound::Remove(const Place& place) {
  if (place.kind == Kind::kDeleted) {
    m_deleted.erase(place.at);
    return;
  }
  const auto owner = m_owners.find(place.owner);
  Owned& owned = owner->second;
  m_owner_sizes.erase(std::make_pair(owned.Size(), place.owner));
  (place.kind == Kind::kReached ? owned.reached : owned.missed).erase(place.at);
  // An owner with no files left leaves both maps, so m_owner_sizes holds no zero counts.
  if (owned.Size() == 0) {
    m_owners.erase(owner);
  } else {
    m_owner_sizes.emplace(owned.Size(), place.owner);
  }
  --m_kept;
}

FollowedFile* FollowedBound::Excess(Kind* kind) const {
  if (m_deleted.size() > m_limit) {
    *kind = Kind::kDeleted;
    return m_deleted.front();
  }
  if (m_kept <= m_limit) return nullptr;
  // The set's last pair has the largest count, and ties go to the name that sorts last: owners a:3
  // and b:3 give b.
  const Owned& owned = m_owners.at(m_owner_sizes.rbegin()->second);
  *kind = owned.reached.empty() ? Kind::kMissed : Kind::kReached;
  return owned.reached.empty() ? owned.missed.front() : owned.reached.front();
}

}  // namespace nss
}  // namespace quvex
