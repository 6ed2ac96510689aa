// FilesBelow: a breadth-first walk that reopens each directory by its path
// beneath the volume, so that a deep tree costs no more descriptors than a
// flat one.
#include "nss/daemon/files_below.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <memory>

#include "base/qx_beneath.h"
#include "base/qx_descriptor.h"

namespace quvex {
namespace nss {

bool ForEachFileBelow(const std::string& volume_path, const std::string& directory, size_t limit,
                      const std::function<void(const std::string& path, uint64_t size)>& visit) {
  std::deque<std::string> pending{directory};
  size_t visited = 0;
  while (!pending.empty()) {
    const std::string at = std::move(pending.front());
    pending.pop_front();
    base::Descriptor opened = base::OpenBeneath(volume_path, at, O_RDONLY | O_DIRECTORY);
    if (!opened.IsValid()) continue;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(opened.Get()), closedir);
    if (!entries) continue;
    const int fd = opened.Release();  // closedir closes it
    while (const dirent* entry = readdir(entries.get())) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      struct stat status;
      if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string path = at + "/" + entry->d_name;
      if (S_ISDIR(status.st_mode)) {
        pending.push_back(path);
      } else if (S_ISREG(status.st_mode)) {
        if (visited++ == limit) return false;
        visit(path, static_cast<uint64_t>(status.st_size));
      }
    }
  }
  return true;
}

}  // namespace nss
}  // namespace quvex
