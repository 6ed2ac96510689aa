// The quarantine store's file handling: user paths, byte copies, errors.
#include "nss/policy/quarantine_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "base/qx_beneath.h"
#include "base/qx_file_trust.h"
#include "base/qx_file_utils.h"
#include "nss/policy/conf_holder.h"

namespace quvex {
namespace nss {

namespace {

// Each read asks for at most 64 KiB, so a 150 KiB copy takes three reads: 65536, 65536 and 22528
// bytes.
const size_t kCopyBufferSize = 64 * 1024;

// Returns success unless fsync itself fails. An invalid descriptor (the directory could not be
// opened) skips the sync, and EINVAL (a file system that cannot sync a directory) passes; any
// other errno becomes the returned code.
boost::system::error_code SyncOpenedDirectory(const base::Descriptor& directory) {
  if (!directory.IsValid() || fsync(directory.Get()) == 0 || errno == EINVAL) {
    return boost::system::error_code();
  }
  return boost::system::error_code(errno, boost::system::system_category());
}

}  // namespace

// The path must begin with the mount directory and have a further '/' after a non-empty volume
// name. With mount "/mnt/nss/": "/mnt/nss/VOL/a/b" gives "/mnt/nss/VOL", while "/mnt/nss/VOL" (no
// slash after the name) and "/mnt/nss//a" (empty name) give "".
std::string VolumeDirectoryOf(const std::string& path, const std::string& mount) {
  if (mount.empty() || mount.back() != '/' || path.compare(0, mount.size(), mount) != 0) {
    return std::string();
  }
  const size_t slash = path.find('/', mount.size());
  if (slash == std::string::npos || slash == mount.size()) return std::string();
  return path.substr(0, slash);
}

// Inside a volume, the relative part is everything after the volume directory and its slash:
// "/mnt/nss/VOL/a/b" gives base "/mnt/nss/VOL" and relative "a/b", so each component below the
// volume is resolved beneath it; elsewhere only the file name is.
UserFile::UserFile(const std::string& path, const ConfHolder& conf) {
  const std::string volume = VolumeDirectoryOf(path, conf.m_nss_volumes_mount_dir);
  if (!volume.empty()) {
    m_base = volume;
    m_relative = path.substr(volume.size() + 1);
    return;
  }
  m_base = base::DirectoryOf(path);
  // No '/' gives npos, whose successor is 0: the whole path.
  m_relative = path.substr(path.rfind('/') + 1);
}

// m_base stays empty, and every operation goes through the shared descriptor, which copies of this
// UserFile share.
UserFile::UserFile(std::shared_ptr<const base::Descriptor> directory,
                   const std::string& relative)
    : m_directory(std::move(directory)), m_relative(relative) {}

// The held descriptor takes precedence over m_base; either way OpenBeneath resolves m_relative
// below it.
base::Descriptor UserFile::Open(int flags, mode_t mode) const {
  if (m_directory) return base::OpenBeneath(m_directory->Get(), m_relative, flags, mode);
  return base::OpenBeneath(m_base, m_relative, flags, mode);
}

// The parent is opened once, and both the check and the unlink name the leaf relative to that
// descriptor, so they address the same directory even if its path is renamed meanwhile.
UserFile::Removal UserFile::UnlinkIfSame(const struct stat& expected) const {
  std::string leaf;
  const base::Descriptor parent = OpenParent(&leaf);
  if (!parent.IsValid()) return Removal::kFailed;
  // Only a user who may write that very directory can still change the
  // entry before the unlink, and such a user could remove it anyway (in a
  // sticky directory, only an entry of their own).
  struct stat now;
  // With AT_SYMLINK_NOFOLLOW, a link standing at the leaf is compared as itself, so a link to the
  // expected file gives kOther, not a match.
  if (fstatat(parent.Get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return Removal::kFailed;
  if (now.st_dev != expected.st_dev || now.st_ino != expected.st_ino) return Removal::kOther;
  return unlinkat(parent.Get(), leaf.c_str(), 0) == 0 ? Removal::kRemoved : Removal::kFailed;
}

// An empty `below` stats the directory itself, following links on m_base. A non-empty one is
// looked up from the descriptor or from the path m_base + "/" + below, with only its last
// component left unfollowed.
bool UserFile::StatusBelow(const std::string& below, struct stat* status) const {
  if (below.empty()) return m_directory ? fstat(m_directory->Get(), status) == 0 : stat(m_base.c_str(), status) == 0;
  if (m_directory) return fstatat(m_directory->Get(), below.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0;
  return fstatat(AT_FDCWD, (m_base + "/" + below).c_str(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

// A parent that cannot be opened, or reopened to read, gives an invalid descriptor, which
// SyncOpenedDirectory counts as success.
boost::system::error_code UserFile::SyncDirectory() const {
  std::string leaf;
  const base::Descriptor parent = OpenParent(&leaf);
  // An O_PATH descriptor cannot be synced: the same directory opened to read.
  return SyncOpenedDirectory(parent.IsValid()
                                 ? base::ReopenDescriptor(parent.Get(), O_RDONLY | O_DIRECTORY)
                                 : base::Descriptor());
}

// Without a held descriptor, the base directory is first opened by its path; if that fails, its
// invalid descriptor is returned with the errno it left.
base::Descriptor UserFile::OpenParent(std::string* leaf) const {
  if (m_directory) return base::OpenParentBeneath(m_directory->Get(), m_relative, leaf);
  base::Descriptor base_dir = base::OpenBaseDirectory(m_base);
  if (!base_dir.IsValid()) return base_dir;
  return base::OpenParentBeneath(base_dir.Get(), m_relative, leaf);
}

boost::system::error_code WriteFileBytes(int to, const char* data,
                                         size_t size) {
  // WriteAllBytes returns 0 on success; any other result is reported with the errno it left.
  if (base::WriteAllBytes(to, data, size) == 0) return boost::system::error_code();
  return boost::system::error_code(errno, boost::system::system_category());
}

// *copied is zeroed first and grows only after each chunk has been written whole, so after a
// failure it counts the bytes already in `to`.
boost::system::error_code CopyFileBytes(int from, int to, uint64_t most,
                                        uint64_t* copied) {
  std::vector<char> buffer(kCopyBufferSize);
  uint64_t left = most;
  if (copied != nullptr) *copied = 0;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
    const ssize_t got = read(from, buffer.data(), want);
    // A read of 0 is end of file: the loop stops with success and *copied below `most`, and the
    // caller compares it with the size it expects.
    if (got == 0) break;
    if (got < 0) {
      // An interrupted read is retried without taking anything from `left`.
      if (errno == EINTR) continue;
      return boost::system::error_code(errno, boost::system::system_category());
    }
    const boost::system::error_code written =
        WriteFileBytes(to, buffer.data(), static_cast<size_t>(got));
    if (written) return written;
    left -= static_cast<uint64_t>(got);
    if (copied != nullptr) *copied += static_cast<uint64_t>(got);
  }
  return boost::system::error_code();
}

boost::system::error_code SyncFile(int fd) {
  if (fsync(fd) == 0) return boost::system::error_code();
  return boost::system::error_code(errno, boost::system::system_category());
}

// O_CLOEXEC keeps the descriptor from passing to executed programs. An open that fails gives an
// invalid descriptor, so the sync is skipped and success returned.
boost::system::error_code SyncDirectory(const std::string& path) {
  return SyncOpenedDirectory(
      base::Descriptor(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

void ThrowFileError(const std::string& text,
                    const boost::filesystem::path& path, int error) {
  throw boost::filesystem::filesystem_error(
      text, path,
      boost::system::error_code(error, boost::system::system_category()));
}

void ThrowCopyError(const boost::filesystem::path& from,
                    const boost::filesystem::path& to,
                    const boost::system::error_code& error) {
  // Both paths go into the exception, so its message names the source and the target.
  throw boost::filesystem::filesystem_error("can`t copy file",
                                            from, to, error);
}

}  // namespace nss
}  // namespace quvex
