// NameReadings: the search through the readings of an event name's
// backslashes, component by component beneath the volume.
#include "nss/daemon/name_readings.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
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
  // backslash_from[i]: some backslash separates two segments from i on.
  std::vector<bool> backslash_from;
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
  search.backslash_from.assign(search.segments.size() + 1, false);
  for (size_t i = search.hard.size(); i-- > 0;) {
    search.backslash_from[i] = !search.hard[i] || search.backslash_from[i + 1];
  }
  Directory& volume = Open("", nullptr, "");
  if (volume.fd.IsValid()) Resolve(search, "", volume, 0, true);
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

void NameReadings::Resolve(Search& search, const std::string& relative, Directory& directory,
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
      if (!leaf) Resolve(search, relative, directory, last + 1, first_here);
      continue;
    }
    if (component == ".." || (last > first && !MayHold(directory, component))) continue;
    if (leaf) {
      // The first reading is looked at only once another one exists.
      struct stat status;
      if (!first_here &&
          fstatat(directory.fd.Get(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(status.st_mode)) {
        search.found.push_back(File{JoinVolumePath(m_volume_path, relative + component),
                                    static_cast<uint64_t>(status.st_size)});
      }
      continue;
    }
    // Below a directory of the first reading, only its own file is left
    // unless two of the segments that follow are joined by a backslash.
    if (first_here && !search.backslash_from[last + 1]) continue;
    const std::string child_relative = relative + component + "/";
    Directory& child = Open(child_relative, &directory, component);
    if (child.fd.IsValid()) Resolve(search, child_relative, child, last + 1, first_here);
  }
}

NameReadings::Directory& NameReadings::Open(const std::string& relative, const Directory* parent,
                                            const std::string& component) {
  const auto cached = m_directories.find(relative);
  if (cached != m_directories.end()) return cached->second;
  Directory& directory = m_directories[relative];
  directory.fd = parent == nullptr
                     ? base::OpenBaseDirectory(m_volume_path)
                     : base::OpenBeneath(parent->fd.Get(), component, O_PATH | O_DIRECTORY);
  return directory;
}

bool NameReadings::MayHold(Directory& directory, const std::string& name) {
  // One name is looked up by itself; from the second on, reading the
  // directory once costs less than a lookup per name.
  if (directory.names == Directory::Names::kAsked && directory.asked++ > 0) ReadNames(directory);
  if (directory.names != Directory::Names::kListed) return true;
  return directory.backslash_names.count(name) != 0;
}

void NameReadings::ReadNames(Directory& directory) {
  directory.names = Directory::Names::kTooMany;
  base::Descriptor readable = base::ReopenDescriptor(directory.fd.Get(), O_RDONLY | O_DIRECTORY);
  if (!readable.IsValid()) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(readable.Get()), closedir);
  if (!entries) return;
  readable.Release();  // closedir closes it
  size_t count = 0;
  for (const dirent* entry; (entry = readdir(entries.get())) != nullptr;) {
    if (++count > kListedEntries) {
      directory.backslash_names.clear();
      return;
    }
    if (std::strchr(entry->d_name, '\\') != nullptr) directory.backslash_names.insert(entry->d_name);
  }
  directory.names = Directory::Names::kListed;
}

}  // namespace nss
}  // namespace quvex
