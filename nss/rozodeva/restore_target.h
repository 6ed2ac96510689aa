// Where a quarantined file goes back to, and the checks that keep the text of
// a quarantine record from choosing another place.
//
// A record is data from a directory that another program (the daemon) writes,
// and the tool often runs as root: a record must not make it write outside
// the place the administrator asked for. So a target is refused unless it is
// the record's original path written as an absolute path without "." or ".."
// components, or a plain file name below the restore directory. The target
// itself is reached as the quarantine store reaches users' files (UserFile):
// below the mount directory no symbolic link is followed beneath the volume's
// directory, elsewhere the last component is not followed.
//
// Thread-safety: no state.
#ifndef QUVEX_NSS_ROZODEVA_RESTORE_TARGET_H_
#define QUVEX_NSS_ROZODEVA_RESTORE_TARGET_H_

#include <string>

namespace quvex {
namespace nss {

class ConfHolder;

// The target for the original path `original`: the path itself, or, when
// `restore_dir` is not empty, that directory joined by '/' (none added when
// it ends with one) with the original's file name (the text after its last
// '/').
std::string GetRestorePath(const std::string& original,
                        const std::string& restore_dir);

// Why `original` gives no safe target, "" when it does. Without a restore
// directory the original must be absolute and hold no "." or ".."
// component; with one, its file name must not be empty, "." or "..".
std::string UnsafeRestoreReason(const std::string& original,
                                const std::string& restore_dir);

// True when `target` exists and is a regular file, resolved as the restore
// will create it: a symbolic link at the target (or, below the mount
// directory, on the way to it) is no regular file.
bool IsExistingRegularFile(const std::string& target, const ConfHolder& conf);

// Removes `target` when it is, resolved the same way, a regular file; any
// other entry stays, so the restore's exclusive create then fails on it. A
// failed removal throws boost::filesystem::filesystem_error "can`t remove
// file " with the target and errno.
void RemoveExistingRegularFile(const std::string& target,
                               const ConfHolder& conf);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_ROZODEVA_RESTORE_TARGET_H_
