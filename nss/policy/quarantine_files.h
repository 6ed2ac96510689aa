// File handling shared by the quarantine store's put and restore: where a
// user's file is opened from, the byte copy between two descriptors, and the
// store's file-system errors.
//
// Thread-safety: no state.
#ifndef QUVEX_NSS_POLICY_QUARANTINE_FILES_H_
#define QUVEX_NSS_POLICY_QUARANTINE_FILES_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "base/qx_descriptor.h"

namespace quvex {
namespace nss {

class ConfHolder;

// A user's file as the store reaches it: a directory that the administrator
// chose (opened following links) and the path below it, which is resolved
// without following any link. For a path below NSS/NSSVolumesMountDir the
// directory is the volume's (mount directory + volume name); for any other
// path it is the directory that holds the file, so only the last component
// is protected there.
//
// A file may also be reached below a directory the caller has opened and
// checked itself (a restore directory): every operation then resolves the
// relative path beneath that one descriptor, whatever stands at the
// directory's path meanwhile.
// The directory of the volume that holds `path` (mount directory + volume
// name), or "" when `path` lies in no volume. Only a validated mount
// directory (one that ends with '/') names volumes.
std::string VolumeDirectoryOf(const std::string& path, const std::string& mount);

class UserFile {
 public:
  UserFile(const std::string& path, const ConfHolder& conf);
  UserFile(std::shared_ptr<const base::Descriptor> directory,
           const std::string& relative);

  // open(2) of the file with flags (+ O_NOFOLLOW | O_CLOEXEC) and mode; an
  // invalid Descriptor with errno set on failure.
  base::Descriptor Open(int flags, mode_t mode = 0) const;

  enum class Removal { kRemoved, kOther, kFailed };
  // Removes the file only while its entry is the file `expected` describes
  // (device and inode). Resolving the whole path again would remove whatever
  // a user has renamed into its place meanwhile (another user's directory
  // renamed over theirs, in a directory they share): the entry is looked at
  // and removed in its directory, opened once. kOther when another entry
  // stands there, kFailed with errno set on any other failure.
  Removal UnlinkIfSame(const struct stat& expected) const;

  // The file's path below the directory it is reached from.
  const std::string& Relative() const { return m_relative; }

  // The status of `below`, a path below the directory the file is reached
  // from (Relative, or a directory on its way), without following a link
  // at its last component; an empty `below` is that directory itself,
  // reached as for an open. False with errno set on failure. The directory
  // is resolved by its path, as for an open, which costs no open of its own.
  bool StatusBelow(const std::string& below, struct stat* status) const;

  // fsyncs the directory that holds the file (SyncDirectory below), so that
  // a file just made there keeps its name after a crash as its synced bytes
  // do. Returns the failed sync's error code, or success.
  boost::system::error_code SyncDirectory() const;

 private:
  // The directory that holds the file, as an O_PATH descriptor, and the
  // file's name in it (*leaf); an invalid Descriptor with errno set on
  // failure.
  base::Descriptor OpenParent(std::string* leaf) const;

  // The directory to open by its path (empty when m_directory is given).
  std::string m_base;
  std::shared_ptr<const base::Descriptor> m_directory;
  std::string m_relative;
};

// Writes all `size` bytes. Returns the failure's error code, or success.
boost::system::error_code WriteFileBytes(int to, const char* data,
                                         size_t size);
// Copies from `from` to `to` until `from` ends or `most` bytes are copied,
// and stores the number of bytes copied in *copied when it is given (a read
// that ends early is no error here: the caller knows how many it expects).
// Returns the failure's error code, or success.
boost::system::error_code CopyFileBytes(int from, int to,
                                        uint64_t most = UINT64_MAX,
                                        uint64_t* copied = nullptr);
// fsync(2): success once the file's bytes are on disk. A write can fail only
// when the kernel carries it out (EIO, ENOSPC, EDQUOT), after write() and
// close() have succeeded, so a copy counts as made only after this.
boost::system::error_code SyncFile(int fd);
// fsyncs the directory at `path`, so that the names made in it are on disk.
// Returns the failed sync's error code, or success. A directory that cannot
// be opened to read (the account may write and search it only) and a file
// system that cannot sync one (EINVAL) are no failure: the file's own sync,
// which did succeed, is what a journalling file system needs, and refusing
// there would stop puts and restores that work.
boost::system::error_code SyncDirectory(const std::string& path);

// boost::filesystem::filesystem_error(text, path, errno as a system error).
[[noreturn]] void ThrowFileError(const std::string& text,
                                 const boost::filesystem::path& path,
                                 int error);
// filesystem_error "can`t copy file" with both paths and the copy's error.
[[noreturn]] void ThrowCopyError(const boost::filesystem::path& from,
                                 const boost::filesystem::path& to,
                                 const boost::system::error_code& error);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_QUARANTINE_FILES_H_
