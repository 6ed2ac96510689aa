// Ownership checks of the directories that hold peer-naming files.
#include "base/qx_file_trust.h"

#include <sys/stat.h>

namespace quvex {
namespace base {

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool DirectoryWritableOnlyBy(const std::string& directory, uid_t uid) {
  struct stat info;
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (info.st_uid != 0 && info.st_uid != uid) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace base
}  // namespace quvex
