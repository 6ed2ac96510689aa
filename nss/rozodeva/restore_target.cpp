// Restore targets: their paths, their checks, and the existing file that an
// overwrite replaces.
#include "nss/rozodeva/restore_target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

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

namespace quvex {
namespace nss {

namespace {

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

// Whether a user other than root and the tool's own user could add, remove
// or rename entries of the directory: a sticky directory lets others add
// entries but not replace those of another owner, and the exclusive create
// never takes an existing entry.
bool WritableByOthers(const struct stat& status) {
  const uid_t self = geteuid();
  if (status.st_uid != 0 && status.st_uid != self) return true;
  return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
}

// The directory a restore writes into, opened once: no symbolic link on the
// way from the root (or the working directory, for a relative path), and
// nobody but root and the tool's user able to change it.
std::shared_ptr<const base::Descriptor> OpenTrustedDirectory(const std::string& directory) {
  const std::string refused = "can`t restore into directory " + base::QuotedPath(directory) + ": ";
  const bool absolute = !directory.empty() && directory[0] == '/';
  // Without O_DIRECTORY, so that a link as the last component is opened as
  // itself and named for what it is.
  auto opened = std::make_shared<base::Descriptor>(
      base::OpenBeneath(absolute ? "/" : ".", absolute ? directory.substr(1) : directory, O_PATH));
  struct stat status;
  if (!opened->IsValid() || fstat(opened->Get(), &status) != 0) {
    if (errno == ELOOP) throw std::domain_error(refused + "it is reached through a symbolic link");
    throw std::domain_error(refused + std::strerror(errno));
  }
  if (S_ISLNK(status.st_mode)) throw std::domain_error(refused + "it is reached through a symbolic link");
  if (!S_ISDIR(status.st_mode)) throw std::domain_error(refused + std::strerror(ENOTDIR));
  if (WritableByOthers(status)) {
    throw std::domain_error(refused + "it is writable by other users than root");
  }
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
