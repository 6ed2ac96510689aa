// Deep directory trees, made and removed relative to directory descriptors.
#include "base/support/deep_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace quvex {
namespace test_support {

namespace {

// Long enough that few levels pass PATH_MAX, yet under the 255-byte NAME_MAX that Linux file
// systems commonly allow for one name.
const size_t kNameLength = 200;

}  // namespace

std::vector<std::string> DeepDirectoryNames(size_t total) {
  std::vector<std::string> names;
  size_t joined = 0;
  // Runs at least once, so total 0 still yields one name; for total 4096, 20 names join to 200 +
  // 19 * 201 = 4019 bytes and 21 names to 4220, so 21 are made.
  while (names.empty() || joined < total) {
    // Distinct names, so that a path names one level unambiguously.
    std::string name = "d" + std::to_string(names.size()) + "-";
    // The prefix "d<index>-" is far shorter than 200, so resize only pads with 'x' and never cuts
    // the index.
    name.resize(kNameLength, 'x');
    joined += (names.empty() ? 0 : 1) + name.size();
    names.push_back(name);
  }
  return names;
}

std::string JoinedPath(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  return joined;
}

base::Descriptor MakeNestedDirectories(int dir_fd, const std::vector<std::string>& names,
                                       mode_t mode) {
  // An O_PATH descriptor of dir_fd itself lets the loop treat every level alike; if this open
  // fails, the loop breaks at once and the invalid descriptor is returned.
  base::Descriptor current(openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& name : names) {
    if (!current.IsValid()) break;
    if (mkdirat(current.Get(), name.c_str(), mode) != 0) return base::Descriptor();
    current = base::Descriptor(
        openat(current.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

void RemoveTreeAt(int dir_fd, const std::string& name) {
  // Without AT_REMOVEDIR, unlinkat removes files and symbolic links themselves; only EISDIR, a
  // directory, goes on to recursion, and any other failure leaves the entry where it is.
  if (unlinkat(dir_fd, name.c_str(), 0) == 0 || errno != EISDIR) return;
  const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  // Names are collected before anything is removed, so unlinking does not disturb the readdir
  // walk.
  std::vector<std::string> entries;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      entries.push_back(entry->d_name);
    }
  }
  for (const std::string& entry : entries) RemoveTreeAt(fd, entry);
  // The DIR stream owns fd, so closedir closes it; the directory itself is removed only after its
  // entries, and recursion depth equals the tree's depth.
  closedir(dir);
  unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace test_support
}  // namespace quvex
