// Restore targets: their paths, their checks, and the existing file that an
// overwrite replaces.
#include "nss/rozodeva/restore_target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/qx_beneath.h"
#include "base/qx_descriptor.h"
#include "base/qx_file_trust.h"
#include "base/qx_file_utils.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/quarantine_files.h"
#include "nss/rozodeva/replaceable_entries.h"

namespace quvex {
namespace nss {

namespace {

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

// The directory a restore writes into, opened once: no symbolic link and no
// ".." on the way from the root (or the working directory, for a relative
// path). Its owner may be anyone, a user restoring into their own directory
// for one: every later step acts on this descriptor, so nobody can lead the
// write elsewhere by changing the way to it.
std::shared_ptr<const base::Descriptor> OpenTrustedDirectory(const std::string& directory) {
  const std::string refused = "can`t restore into directory " + base::QuotedPath(directory) + ": ";
  const std::string through_link = "it is reached through a symbolic link";
  const bool absolute = !directory.empty() && directory[0] == '/';
  // Without O_DIRECTORY, so that a link as the last component is opened as
  // itself and named for what it is.
  auto opened = std::make_shared<base::Descriptor>(
      base::OpenBeneath(absolute ? "/" : ".", absolute ? directory.substr(1) : directory, O_PATH));
  struct stat status;
  if (!opened->IsValid() || fstat(opened->Get(), &status) != 0) {
    if (errno == ELOOP) throw std::domain_error(refused + through_link);
    // The beneath-open's refusal of a way that could leave its base.
    if (errno == EXDEV) throw std::domain_error(refused + "its path has a '..' component");
    throw std::domain_error(refused + std::strerror(errno));
  }
  if (S_ISLNK(status.st_mode)) throw std::domain_error(refused + through_link);
  if (!S_ISDIR(status.st_mode)) throw std::domain_error(refused + std::strerror(ENOTDIR));
  // The exclusive create never takes an existing entry, but the restored
  // file is given back to whoever keeps that directory: where others may
  // replace it, what its owner finds there need not be what was restored,
  // and the store's copy is gone by then.
  RefuseReplaceableEntries(status, refused);
  return opened;
}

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

UserFile RestoreTargetFile(const std::string& target,
                           const std::string& restore_dir,
                           const ConfHolder& conf) {
  const std::string& mount = conf.m_nss_volumes_mount_dir;
  if (restore_dir.empty() && !VolumeDirectoryOf(target, mount).empty()) {
    return UserFile(target, conf);
  }
  const std::string directory = restore_dir.empty() ? base::DirectoryOf(target) : restore_dir;
  return UserFile(OpenTrustedDirectory(directory), FileName(target));
}

bool IsExistingRegularFile(const UserFile& target, struct stat* status) {
  // O_PATH with the helper's O_NOFOLLOW opens a link itself, not its target.
  const base::Descriptor entry = target.Open(O_PATH);
  return entry.IsValid() && fstat(entry.Get(), status) == 0 &&
         S_ISREG(status->st_mode);
}

void RemoveExistingRegularFile(const UserFile& target, const std::string& path,
                               const struct stat& known) {
  // The user agreed to lose the file found before the question. Whatever
  // stands at the path since (another user's directory renamed into it, in
  // a directory they share) stays, and the restore's create refuses it.
  const UserFile::Removal removal = target.UnlinkIfSame(known);
  // Gone meanwhile is as good as removed.
  if (removal == UserFile::Removal::kFailed && errno != ENOENT) {
    ThrowFileError("can`t remove file ", path, errno);
  }
}

}  // namespace nss
}  // namespace quvex
