// Resolution beneath a directory: openat2 when the kernel has it, else one
// openat per component. See qx_beneath.h for the contract.
#include "base/qx_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/qx_beneath_internal.h"

namespace quvex {
namespace base {
namespace {

// Cleared when the kernel answers ENOSYS (or a test asks for the walk).
std::atomic<bool> g_use_openat2{true};

typedef std::vector<std::string> Components;

// Splits a relative path; false with errno EXDEV for an absolute path or a
// ".." component, which could leave the base.
bool SplitRelative(const std::string& relative, Components* parts) {
  if (!relative.empty() && relative[0] == '/') {
    errno = EXDEV;
    return false;
  }
  std::string::size_type begin = 0;
  while (begin <= relative.size()) {
    std::string::size_type end = relative.find('/', begin);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(begin, end - begin);
    if (part == "..") {
      errno = EXDEV;
      return false;
    }
    if (!part.empty() && part != ".") parts->push_back(part);
    begin = end + 1;
  }
  return true;
}

std::string Join(const Components& parts, size_t count) {
  std::string joined;
  for (size_t i = 0; i < count; ++i) {
    if (i) joined += '/';
    joined += parts[i];
  }
  return joined.empty() ? "." : joined;
}

// openat2 beneath `dir` without links (`resolve`: from `dir` on, not only
// beneath it); -1 with errno ENOSYS when the kernel lacks it (and every later
// call goes straight to the walk).
int OpenAt2(int dir, const std::string& path, int flags, mode_t mode,
            uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) {
  open_how how{};
  how.flags = static_cast<unsigned>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  int fd;
  do {
    fd = static_cast<int>(syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOSYS) g_use_openat2 = false;
  return fd;
}

int OpenAt(int dir, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// An O_PATH descriptor must name a directory: a symbolic link (which
// O_PATH | O_NOFOLLOW opens as itself) gives ELOOP, anything else ENOTDIR.
Descriptor RequireDirectory(Descriptor fd) {
  if (!fd.IsValid()) return fd;
  struct stat st;
  if (fstat(fd.Get(), &st) != 0) return Descriptor();
  if (S_ISDIR(st.st_mode)) return fd;
  const int err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  fd.Reset();
  errno = err;
  return fd;
}

// The directory named by the first `count` components, as O_PATH.
Descriptor OpenDirectoryBeneath(int base_fd, const Components& parts,
                                size_t count) {
  const std::string path = Join(parts, count);
  if (g_use_openat2 && FitsOneLookup(path)) {
    Descriptor fd(OpenAt2(base_fd, path, O_PATH, 0));
    if (fd.IsValid() || errno != ENOSYS) return RequireDirectory(std::move(fd));
  }
  Descriptor current(OpenAt(base_fd, ".", O_PATH, 0));
  for (size_t i = 0; i < count && current.IsValid(); ++i) {
    current = RequireDirectory(Descriptor(OpenAt(current.Get(), parts[i], O_PATH, 0)));
  }
  return current;
}

// Splits `relative` and opens the parent of its last component.
Descriptor OpenParent(int base_fd, const std::string& relative,
                      std::string* leaf) {
  Components parts;
  if (!SplitRelative(relative, &parts)) return Descriptor();
  if (parts.empty()) {
    errno = EINVAL;
    return Descriptor();
  }
  *leaf = parts.back();
  return OpenDirectoryBeneath(base_fd, parts, parts.size() - 1);
}

// The part of `path` below `base`: `path` itself when relative; for an
// absolute path, what follows base + "/" (false with EXDEV elsewhere).
bool RelativeTo(const std::string& base, const std::string& path,
                std::string* relative) {
  if (path.empty() || path[0] != '/') {
    *relative = path;
    return true;
  }
  std::string prefix = base;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix == "/") prefix.clear();
  if (path == prefix) {
    relative->clear();
    return true;
  }
  if (path.compare(0, prefix.size(), prefix) != 0 ||
      path.size() <= prefix.size() || path[prefix.size()] != '/') {
    errno = EXDEV;
    return false;
  }
  // Doubled separators after the base are one separator, as the kernel reads
  // them.
  const std::string::size_type rest = path.find_first_not_of('/', prefix.size());
  *relative = rest == std::string::npos ? std::string() : path.substr(rest);
  return true;
}

// Runs `op` with the base opened from its path and the relative part.
template <typename Result, typename Op>
Result WithBase(const std::string& base, const std::string& path, Result failed,
                Op op) {
  std::string relative;
  if (!RelativeTo(base, path, &relative)) return failed;
  Descriptor base_fd = OpenBaseDirectory(base);
  if (!base_fd.IsValid()) return failed;
  return op(base_fd.Get(), relative);
}

}  // namespace

namespace beneath_internal {
void ForceComponentWalk(bool on) { g_use_openat2 = !on; }
}  // namespace beneath_internal

bool FitsOneLookup(const std::string& path) { return path.size() < PATH_MAX; }

Descriptor OpenBaseDirectory(const std::string& base) {
  int fd;
  do {
    fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return Descriptor(fd);
}

Descriptor OpenBeneath(int base_fd, const std::string& relative, int flags,
                       mode_t mode) {
  Components parts;
  if (!SplitRelative(relative, &parts)) return Descriptor();
  const std::string path = Join(parts, parts.size());
  if (g_use_openat2 && FitsOneLookup(path)) {
    Descriptor fd(OpenAt2(base_fd, path, flags, mode));
    if (fd.IsValid() || errno != ENOSYS) return fd;
  }
  if (parts.empty()) return Descriptor(OpenAt(base_fd, ".", flags, mode));
  Descriptor parent = OpenDirectoryBeneath(base_fd, parts, parts.size() - 1);
  if (!parent.IsValid()) return parent;
  return Descriptor(OpenAt(parent.Get(), parts.back(), flags, mode));
}

Descriptor OpenBeneath(const std::string& base, const std::string& path,
                       int flags, mode_t mode) {
  // Usually no link lies anywhere on the way, and then one openat2 of the
  // whole path without links is the same resolution as opening the base and
  // resolving beneath it: the base's components are the ones open() would
  // take, and the rest, free of "..", cannot leave them. A link on the way
  // (the base's, which is allowed, or one below it) gives ELOOP and the base
  // is opened by itself after all, and so it is for a whole path too long
  // for one call.
  std::string relative;
  Components parts;
  if (!RelativeTo(base, path, &relative) || !SplitRelative(relative, &parts)) return Descriptor();
  const std::string whole = base + "/" + Join(parts, parts.size());
  if (g_use_openat2 && !base.empty() && FitsOneLookup(whole)) {
    Descriptor fd(OpenAt2(AT_FDCWD, whole, flags, mode, RESOLVE_NO_SYMLINKS));
    if (fd.IsValid() || (errno != ELOOP && errno != ENOSYS)) return fd;
  }
  return WithBase(base, path, Descriptor(),
                  [&](int base_fd, const std::string& relative) {
                    return OpenBeneath(base_fd, relative, flags, mode);
                  });
}

Descriptor OpenParentBeneath(int base_fd, const std::string& relative,
                             std::string* leaf) {
  return OpenParent(base_fd, relative, leaf);
}

bool UnlinkBeneath(int base_fd, const std::string& relative, int flags) {
  std::string leaf;
  Descriptor parent = OpenParent(base_fd, relative, &leaf);
  return parent.IsValid() && unlinkat(parent.Get(), leaf.c_str(), flags) == 0;
}

bool UnlinkBeneath(const std::string& base, const std::string& path,
                   int flags) {
  return WithBase(base, path, false,
                  [&](int base_fd, const std::string& relative) {
                    return UnlinkBeneath(base_fd, relative, flags);
                  });
}

bool MkdirBeneath(int base_fd, const std::string& relative, mode_t mode) {
  std::string leaf;
  Descriptor parent = OpenParent(base_fd, relative, &leaf);
  return parent.IsValid() && mkdirat(parent.Get(), leaf.c_str(), mode) == 0;
}

bool MkdirBeneath(const std::string& base, const std::string& path,
                  mode_t mode) {
  return WithBase(base, path, false,
                  [&](int base_fd, const std::string& relative) {
                    return MkdirBeneath(base_fd, relative, mode);
                  });
}

namespace {

// The open of ReopenDescriptor; one that a signal interrupts is made again
// unless `interruptible`.
Descriptor OpenThroughProc(int fd, int flags, bool interruptible) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  int reopened;
  do {
    reopened = open(link.c_str(), flags | O_CLOEXEC);
  } while (reopened < 0 && errno == EINTR && !interruptible);
  return Descriptor(reopened);
}

}  // namespace

Descriptor ReopenDescriptor(int fd, int flags) { return OpenThroughProc(fd, flags, false); }

Descriptor ReopenForData(int fd, int flags) {
  Descriptor reopened = ReopenDescriptor(fd, flags | O_NONBLOCK);
  if (reopened.IsValid() || errno != EWOULDBLOCK) return reopened;
  // The open has started the lease's break: the blocking one waits for it.
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    errno = EWOULDBLOCK;
    return reopened;
  }
  // The one open that may wait long: a signal gives it up.
  return OpenThroughProc(fd, flags, true);
}

}  // namespace base
}  // namespace quvex
