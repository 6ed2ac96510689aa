// DroppedFiles: the dropped files grouped by directory, each directory read
// once, and the names a large one did not give looked up by themselves.
#include "nss/daemon/dropped_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/qx_beneath.h"
#include "nss/policy/quarantine_files.h"

namespace quvex {
namespace nss {

namespace {

// What one getdents call may bring: as much as the C library's readdir asks.
constexpr size_t kReadSize = 32 * 1024;

// Whether a failed lookup or open certainly means that nothing stands there.
bool IsAbsence(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

DroppedFiles::DroppedFiles(const std::string& volumes_directory)
    : m_volumes_directory(volumes_directory) {}

void DroppedFiles::Add(const std::string& path) {
  const size_t leaf = path.rfind('/') + 1;
  const auto [known, added] = m_directory.emplace(path.substr(0, leaf), m_directories.size());
  if (added) {
    Directory directory;
    const std::string volume = VolumeDirectoryOf(path, m_volumes_directory);
    if (volume.empty()) {
      directory.base = known->first;
    } else {
      directory.base = volume;
      directory.beneath_volume = true;
      directory.relative = known->first.substr(volume.size() + 1);
    }
    m_directories.push_back(std::move(directory));
  }
  m_directories[known->second].files.push_back(m_files.size());
  m_files.push_back(File{path, leaf});
}

void DroppedFiles::Check(StopNaming& naming) {
  Check([&naming] { return naming.TimeLeft(); });
}

void DroppedFiles::Check(const std::function<bool()>& time_left) {
  for (const Directory& directory : m_directories) {
    if (!time_left()) return;
    const base::Descriptor fd = Open(directory);
    if (fd.IsValid()) {
      Read(directory, fd, time_left);
    } else {
      const State state = IsAbsence(errno) ? State::kGone : State::kThere;
      for (size_t index : directory.files) m_files[index].state = state;
    }
  }
}

size_t DroppedFiles::Unchecked() const {
  return static_cast<size_t>(std::count_if(m_files.begin(), m_files.end(), [](const File& file) {
    return file.state == State::kUnchecked;
  }));
}

base::Descriptor DroppedFiles::Open(const Directory& directory) {
  if (!directory.beneath_volume) {
    return base::OpenBeneath(directory.base, std::string(), O_RDONLY | O_DIRECTORY);
  }
  // Opened once: the directories beneath it are then one lookup each.
  base::Descriptor& volume = m_volumes[directory.base];
  if (!volume.IsValid()) volume = base::OpenBaseDirectory(directory.base);
  if (!volume.IsValid()) return base::Descriptor();
  base::Descriptor fd = base::OpenBeneath(volume.Get(), directory.relative, O_RDONLY | O_DIRECTORY);
  if (fd.IsValid() || errno != ENOTDIR) return fd;
  // A link where the directory was is not followed, and is refused as not
  // a directory: but it is no proof that nothing is there.
  const base::Descriptor entry = base::OpenBeneath(volume.Get(), directory.relative, O_PATH);
  struct stat status;
  const bool link = entry.IsValid() && ::fstat(entry.Get(), &status) == 0 && S_ISLNK(status.st_mode);
  errno = link ? ELOOP : ENOTDIR;
  return base::Descriptor();
}

void DroppedFiles::Read(const Directory& directory, const base::Descriptor& fd,
                        const std::function<bool()>& time_left) {
  // The names sought, each with its files: a file may have been queued twice.
  std::unordered_map<std::string_view, std::vector<size_t>> sought;
  for (size_t index : directory.files) {
    const File& file = m_files[index];
    sought[std::string_view(file.path).substr(file.leaf)].push_back(index);
  }
  const auto settle = [this](const std::vector<size_t>& files, State state) {
    for (size_t index : files) m_files[index].state = state;
  };
  std::vector<char> buffer(kReadSize);
  for (size_t calls = sought.size(); !sought.empty() && calls > 0; --calls) {
    if (!time_left()) return;
    const ssize_t got = ::getdents64(fd.Get(), buffer.data(), buffer.size());
    if (got < 0) break;
    if (got == 0) {
      for (const auto& name : sought) settle(name.second, State::kGone);
      return;
    }
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + offset);
      offset += entry->d_reclen;
      const auto found = sought.find(entry->d_name);
      if (found == sought.end()) continue;
      settle(found->second, State::kThere);
      sought.erase(found);
    }
  }
  // Too large to read to its end, or unreadable: the names left are looked
  // up one by one, in the order their files were added.
  for (size_t index : directory.files) {
    const File& file = m_files[index];
    if (file.state != State::kUnchecked) continue;
    if (!time_left()) return;
    struct stat status;
    const bool there =
        ::fstatat(fd.Get(), file.path.c_str() + file.leaf, &status, AT_SYMLINK_NOFOLLOW) == 0 ||
        !IsAbsence(errno);
    settle(sought[std::string_view(file.path).substr(file.leaf)], there ? State::kThere : State::kGone);
  }
}

}  // namespace nss
}  // namespace quvex
