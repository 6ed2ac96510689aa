// Appending one block to a statistics file, every step checked.
#include "base/qx_stat_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace quvex {
namespace base {

std::string AppendStatisticsBlock(const std::string& path,
                                  const std::function<void(std::ostream&)>& print) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "ae"), &std::fclose);
  if (!file) {
    return "Error in open file " + path + " for writing: " + std::strerror(errno);
  }
  std::ostringstream out;
  print(out);
  const std::string block = out.str();
  int error = 0;
  if (std::fwrite(block.data(), 1, block.size(), file.get()) != block.size()) {
    error = errno != 0 ? errno : EIO;
  }
  // The stream holds the block until it is closed: a full disk shows here.
  errno = 0;
  if (std::fclose(file.release()) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error == 0) return std::string();
  return "Error in write statistic to " + path + ": " + std::strerror(error);
}

}  // namespace base
}  // namespace quvex
