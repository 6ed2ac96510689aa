// The open without links of a file written in a directory others may write.
#include "base/qx_open_for_writing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quvex {
namespace base {

Descriptor OpenForWritingWithoutLinks(const std::string& path, int flags,
                                      struct stat* info) {
  // O_NONBLOCK: a FIFO put at the path must not hold the open until a
  // reader comes; the caller refuses it by its type.
  Descriptor file(::open(path.c_str(),
                         O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
                             O_CLOEXEC | flags,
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

}  // namespace base
}  // namespace quvex
