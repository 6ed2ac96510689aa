// The opens without links of files in directories others may write.
#include "base/qx_open_without_links.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quvex {
namespace base {

namespace {

Descriptor OpenWithoutLinks(const std::string& path, int flags,
                            struct stat* info) {
  // O_NONBLOCK: a FIFO put at the path must not hold the open until a peer
  // comes; the caller refuses it by its type.
  Descriptor file(::open(path.c_str(),
                         O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags,
                         0666));
  if (!file.IsValid()) return file;
  if (::fstat(file.Get(), info) != 0) {
    const int err = errno;
    ::close(file.Release());  // Descriptor::Close would log
    errno = err;
    return file;
  }
  const int status_flags = ::fcntl(file.Get(), F_GETFL);
  if (status_flags >= 0) {
    ::fcntl(file.Get(), F_SETFL, status_flags & ~O_NONBLOCK);
  }
  return file;
}

}  // namespace

Descriptor OpenForWritingWithoutLinks(const std::string& path, int flags,
                                      struct stat* info) {
  return OpenWithoutLinks(path, O_WRONLY | O_CREAT | flags, info);
}

Descriptor OpenForReadingWithoutLinks(const std::string& path,
                                      struct stat* info) {
  return OpenWithoutLinks(path, O_RDONLY, info);
}

}  // namespace base
}  // namespace quvex
