// Restore targets: their paths, their checks, and the existing file that an
// overwrite replaces.
#include "nss/rozodeva/restore_target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/qx_descriptor.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/quarantine_files.h"

namespace quvex {
namespace nss {

namespace {

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

bool HasDotComponent(const std::string& path) {
  size_t begin = 0;
  for (;;) {
    const size_t end = path.find('/', begin);
    if (IsDotName(path.substr(begin, end - begin))) return true;
    if (end == std::string::npos) return false;
    begin = end + 1;
  }
}

}  // namespace

std::string GetRestorePath(const std::string& original,
                        const std::string& restore_dir) {
  if (restore_dir.empty()) return original;
  const char* separator = restore_dir.back() == '/' ? "" : "/";
  return restore_dir + separator + FileName(original);
}

std::string UnsafeRestoreReason(const std::string& original,
                                const std::string& restore_dir) {
  if (restore_dir.empty()) {
    if (original.empty() || original[0] != '/' || HasDotComponent(original)) {
      return "original path [" + original +
             "] is not an absolute path without '.' and '..' components";
    }
    return "";
  }
  const std::string name = FileName(original);
  if (name.empty() || IsDotName(name)) {
    return "original path [" + original + "] names no file to restore into " +
           restore_dir;
  }
  return "";
}

bool IsExistingRegularFile(const std::string& target, const ConfHolder& conf) {
  // O_PATH with the helper's O_NOFOLLOW opens a link itself, not its target.
  const base::Descriptor entry = UserFile(target, conf).Open(O_PATH);
  struct stat status;
  return entry.IsValid() && fstat(entry.Get(), &status) == 0 &&
         S_ISREG(status.st_mode);
}

void RemoveExistingRegularFile(const std::string& target,
                               const ConfHolder& conf) {
  if (!IsExistingRegularFile(target, conf)) return;
  // Gone meanwhile is as good as removed.
  if (!UserFile(target, conf).Unlink() && errno != ENOENT) {
    ThrowFileError("can`t remove file ", target, errno);
  }
}

}  // namespace nss
}  // namespace quvex
