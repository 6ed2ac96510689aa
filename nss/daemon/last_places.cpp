// LastPlaces: the places noted when a volume's following ended.
#include "nss/daemon/last_places.h"

#include <utility>

namespace quvex {
namespace nss {

void LastPlaces::Note(const void* file, std::string path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_paths[file] = std::move(path);
}

std::string LastPlaces::PathOf(const void* file, const std::string& fallback) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_paths.find(file);
  return found == m_paths.end() ? fallback : found->second;
}

}  // namespace nss
}  // namespace quvex
