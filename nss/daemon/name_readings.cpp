// NameReadings: the search through the readings of an event name's
// backslashes, component by component beneath the volume.
#include "nss/daemon/name_readings.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/qx_beneath.h"
#include "nss/daemon/file_events.h"

namespace quvex {
namespace nss {

// One name's search: its segments and what was found.
struct NameReadings::Search {
  // The text between two separators; segment i and i + 1 are separated by a
  // '/' (always a separator) when hard[i], else by a backslash.
  std::vector<std::string> segments;
  std::vector<bool> hard;
  // Files of the other readings, in the order found.
  std::vector<File> found;
};

NameReadings::NameReadings(const std::string& volume_path) : m_volume_path(volume_path) {}

std::vector<NameReadings::File> NameReadings::Files(const std::string& name,
                                                    uint64_t listed_size) {
  const bool rooted = !name.empty() && (name[0] == '\\' || name[0] == '/');
  if (!rooted || name.find('\\', 1) == std::string::npos) {
    return {File{VolumeFilePath(m_volume_path, name), listed_size}};
  }
  if (m_directories.size() > kCachedDirectories) Forget();
  Search search;
  size_t begin = 1;
  for (;;) {
    const size_t end = name.find_first_of("\\/", begin);
    search.segments.push_back(name.substr(begin, end - begin));
    if (end == std::string::npos) break;
    search.hard.push_back(name[end] == '/');
    begin = end + 1;
  }
  const int volume = Directory("", -1, "");
  if (volume >= 0) Resolve(search, "", volume, 0, true);
  if (search.found.empty()) return {File{VolumeFilePath(m_volume_path, name), listed_size}};

  // The first reading as it always was: anything that stands there, also
  // through a link, is the worker's to accept or refuse. One that leaves the
  // volume has nothing there.
  std::vector<File> files;
  if (std::find(search.segments.begin(), search.segments.end(), "..") == search.segments.end()) {
    const std::string first = VolumeFilePath(m_volume_path, name);
    struct stat status;
    if (::lstat(first.c_str(), &status) == 0) {
      files.push_back(File{first, static_cast<uint64_t>(status.st_size)});
    } else if (errno != ENOENT && errno != ENOTDIR) {
      files.push_back(File{first, listed_size});
    }
  }
  files.insert(files.end(), search.found.begin(), search.found.end());
  return files;
}

void NameReadings::Forget() { m_directories.clear(); }

void NameReadings::Resolve(Search& search, const std::string& directory, int directory_fd,
                           size_t first, bool first_reading) {
  std::string component;
  for (size_t last = first; last < search.segments.size(); ++last) {
    if (last > first) {
      if (search.hard[last - 1]) break;
      component += '\\';
    }
    component += search.segments[last];
    // Longer ones cannot exist, and joining more segments only lengthens it.
    if (component.size() > NAME_MAX) break;
    const bool first_here = first_reading && last == first;
    const bool leaf = last + 1 == search.segments.size();
    if (component.empty() || component == ".") {
      // A doubled separator, or ".": the same directory.
      if (!leaf) Resolve(search, directory, directory_fd, last + 1, first_here);
      continue;
    }
    if (component == "..") continue;
    if (leaf) {
      // The first reading is looked at only once another one exists.
      struct stat status;
      if (!first_here &&
          fstatat(directory_fd, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(status.st_mode)) {
        search.found.push_back(File{JoinVolumePath(m_volume_path, directory + component),
                                    static_cast<uint64_t>(status.st_size)});
      }
      continue;
    }
    const std::string child = directory + component + "/";
    const int child_fd = Directory(child, directory_fd, component);
    if (child_fd >= 0) Resolve(search, child, child_fd, last + 1, first_here);
  }
}

int NameReadings::Directory(const std::string& relative, int parent, const std::string& component) {
  const auto cached = m_directories.find(relative);
  if (cached != m_directories.end()) return cached->second.Get();
  base::Descriptor opened = relative.empty()
                                ? base::OpenBaseDirectory(m_volume_path)
                                : base::OpenBeneath(parent, component, O_PATH | O_DIRECTORY);
  const int fd = opened.Get();
  // A directory that is missing is kept as missing: other readings of the
  // same name, and the next names, do not look for it again.
  m_directories.emplace(relative, std::move(opened));
  return fd;
}

}  // namespace nss
}  // namespace quvex
