// DirectoryRenames: the rename history of a volume and the mapping of names
// through it.
#include "nss/daemon/directory_renames.h"

#include <algorithm>
#include <limits>

namespace quvex {
namespace nss {

DirectoryRenames::DirectoryRenames(size_t limit) : m_limit(limit) {}

void DirectoryRenames::Add(const std::string& from, const std::string& to) {
  m_renames.push_back(Rename{from, to});
  m_by_source[from].push_back(m_next++);
}

void DirectoryRenames::Trim() {
  while (m_renames.size() > m_limit) {
    // The oldest rename is the first of its old name's numbers.
    const auto source = m_by_source.find(m_renames.front().from);
    source->second.pop_front();
    if (source->second.empty()) m_by_source.erase(source);
    m_renames.pop_front();
    ++m_first;
  }
}

std::string DirectoryRenames::Map(std::string name, uint64_t position) const {
  const uint64_t kNone = std::numeric_limits<uint64_t>::max();
  while (!m_by_source.empty()) {
    // The earliest rename from `position` on of any directory above the
    // name; the name itself is a file, which no directory rename moves.
    uint64_t next = kNone;
    size_t prefix_length = 0;
    for (size_t separator = name.find('\\', 1); separator != std::string::npos;
         separator = name.find('\\', separator + 1)) {
      const auto source = m_by_source.find(name.substr(0, separator));
      if (source == m_by_source.end()) continue;
      const auto at = std::lower_bound(source->second.begin(), source->second.end(), position);
      if (at != source->second.end() && *at < next) {
        next = *at;
        prefix_length = separator;
      }
    }
    if (next == kNone) break;
    name = m_renames[next - m_first].to + name.substr(prefix_length);
    position = next + 1;
  }
  return name;
}

}  // namespace nss
}  // namespace quvex
