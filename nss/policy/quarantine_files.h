// File handling shared by the quarantine store's put and restore: where a
// user's file is opened from, the byte copy between two descriptors, and the
// store's file-system errors.
//
// Thread-safety: no state.
#ifndef QUVEX_NSS_POLICY_QUARANTINE_FILES_H_
#define QUVEX_NSS_POLICY_QUARANTINE_FILES_H_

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
class UserFile {
 public:
  UserFile(const std::string& path, const ConfHolder& conf);

  // open(2) of the file with flags (+ O_NOFOLLOW | O_CLOEXEC) and mode; an
  // invalid Descriptor with errno set on failure.
  base::Descriptor Open(int flags, mode_t mode = 0) const;
  // Removes the file (never a link's target); false with errno set.
  bool Unlink() const;

 private:
  std::string m_base;
  std::string m_relative;
};

// Writes all `size` bytes. Returns the failure's error code, or success.
boost::system::error_code WriteFileBytes(int to, const char* data,
                                         size_t size);
// Copies everything from `from` (read to its end) to `to`. Returns the
// failure's error code, or success.
boost::system::error_code CopyFileBytes(int from, int to);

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
