// Appending one block to a statistics file, every step checked.
#include "base/qx_stat_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/qx_descriptor.h"
#include "base/qx_file_utils.h"
#include "base/qx_open_without_links.h"

namespace quvex {
namespace base {

std::string AppendStatisticsBlock(const std::string& path,
                                  const std::function<void(std::ostream&)>& print) {
  // The file lies in General/BaseDir, which others may be able to write: a
  // link there must not make the daemon append to another file, nor a FIFO
  // (or a socket) hold the signal loop that serves this request. A device
  // (/dev/null) can only be reached by the name the caller gave.
  struct stat info;
  Descriptor file = OpenForWritingWithoutLinks(path, O_APPEND, &info);
  if (!file.IsValid()) {
    return "Error in open file " + path + " for writing: " + std::strerror(errno);
  }
  if (!S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode)) {
    return "Error in open file " + path + " for writing: " + std::strerror(EINVAL);
  }
  std::ostringstream out;
  print(out);
  int error = 0;
  if (WriteAllBytes(file.Get(), out.str()) != 0) error = errno;
  // A file system may report a failed write only when the file is closed.
  const int fd = file.Release();
  if (::close(fd) != 0 && errno != EINTR && error == 0) error = errno;
  if (error == 0) return std::string();
  return "Error in write statistic to " + path + ": " + std::strerror(error);
}

}  // namespace base
}  // namespace quvex
