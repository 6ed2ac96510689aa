// ListedDeletions: a listing's deleted names gathered by directory, the
// directories of several read once, the others asked name by name.
#include "nss/daemon/listed_deletions.h"

#include <unordered_set>

#include "nss/daemon/gone_files.h"

namespace quvex {
namespace nss {

namespace {

// The mount directory of the volume at `volume_path`, with its last '/':
// the directories read are opened beneath the volume, as a worker opens
// its files.
std::string VolumesDirectoryOf(const std::string& volume_path) {
  return volume_path.substr(0, volume_path.rfind('/') + 1);
}

}  // namespace

ListedDeletions::ListedDeletions(const std::string& volume_path)
    : m_volumes_directory(VolumesDirectoryOf(volume_path)) {}

constexpr size_t ListedDeletions::kLooks;

ListedDeletions::~ListedDeletions() = default;

size_t ListedDeletions::LeafAt(const std::string& path) { return path.rfind('/') + 1; }

void ListedDeletions::Clear() {
  m_paths.clear();
  m_in_directory.clear();
  m_read.reset();
  m_read_at.clear();
  m_looks = 0;
}

void ListedDeletions::Add(const std::string& path) {
  m_paths.push_back(path);
  ++m_in_directory[path.substr(0, LeafAt(path))];
}

void ListedDeletions::Look(const std::function<bool()>& time_left) {
  m_read.reset(new DroppedFiles(m_volumes_directory));
  std::unordered_set<std::string> read;
  for (const std::string& path : m_paths) {
    const std::string directory = path.substr(0, LeafAt(path));
    // A directory read costs an open and a close besides: for one name, its
    // lstat costs less.
    if (m_in_directory[directory] < 2) continue;
    if (read.count(directory) == 0) {
      if (m_looks == kLooks) continue;
      ++m_looks;
      read.insert(directory);
    }
    if (m_read_at.emplace(path, m_read_at.size()).second) m_read->Add(path);
  }
  if (!m_read_at.empty()) m_read->Check(time_left);
}

bool ListedDeletions::TakeLook() {
  if (m_looks == kLooks) return false;
  ++m_looks;
  return true;
}

bool ListedDeletions::NothingAt(const std::string& path, const std::function<bool()>& time_left) {
  const auto read = m_read_at.find(path);
  const DroppedFiles::State state =
      read == m_read_at.end() ? DroppedFiles::State::kUnchecked : m_read->StateOf(read->second);
  if (state != DroppedFiles::State::kUnchecked) return state == DroppedFiles::State::kGone;
  if (m_looks == kLooks || !time_left()) return false;
  ++m_looks;
  return IsGoneFile(path);
}

}  // namespace nss
}  // namespace quvex
