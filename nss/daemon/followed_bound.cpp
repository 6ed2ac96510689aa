// FollowedBound: the kept followed files by kind and owner.
#include "nss/daemon/followed_bound.h"

namespace quvex {
namespace nss {

void FollowedBound::Add(FollowedFile* file, Kind kind, const std::string& owner, Place* place) {
  place->kind = kind;
  place->owner.clear();
  switch (kind) {
    case Kind::kDeleted:
      place->at = m_deleted.insert(m_deleted.end(), file);
      return;
    case Kind::kReached:
      place->at = m_reached.insert(m_reached.end(), file);
      return;
    case Kind::kMissed:
      break;
  }
  place->owner = owner;
  std::list<FollowedFile*>& files = m_owners[owner];
  if (!files.empty()) m_owner_sizes.erase(std::make_pair(files.size(), owner));
  place->at = files.insert(files.end(), file);
  m_owner_sizes.emplace(files.size(), owner);
  ++m_missed;
}

void FollowedBound::Remove(const Place& place) {
  switch (place.kind) {
    case Kind::kDeleted:
      m_deleted.erase(place.at);
      return;
    case Kind::kReached:
      m_reached.erase(place.at);
      return;
    case Kind::kMissed:
      break;
  }
  const auto owner = m_owners.find(place.owner);
  std::list<FollowedFile*>& files = owner->second;
  m_owner_sizes.erase(std::make_pair(files.size(), place.owner));
  files.erase(place.at);
  if (files.empty()) {
    m_owners.erase(owner);
  } else {
    m_owner_sizes.emplace(files.size(), place.owner);
  }
  --m_missed;
}

FollowedFile* FollowedBound::Excess(bool* missed) const {
  *missed = false;
  if (m_deleted.size() > m_limit) return m_deleted.front();
  if (m_reached.size() + m_missed <= m_limit) return nullptr;
  if (!m_reached.empty()) return m_reached.front();
  *missed = true;
  return m_owners.at(m_owner_sizes.rbegin()->second).front();
}

}  // namespace nss
}  // namespace quvex
