// Where a quarantined file goes back to, and the checks that keep the text of
// a quarantine record from choosing another place.
//
// A record is data from a directory that another program (the daemon) writes,
// and the tool often runs as root: a record must not make it write outside
// the place the administrator asked for. So a target is refused unless it is
// the record's original path written as an absolute path without "." or ".."
// components, or a plain file name below the restore directory.
//
// The directory that receives the file is opened once, as a descriptor, and
// every step of the restore (the existence check, the removal of a file to
// overwrite, the exclusive creation with O_EXCL and O_NOFOLLOW) acts
// relative to it. Below the mount directory, without a restore directory,
// that is the volume's directory, beneath which no link is followed. Any
// other directory (the restore directory, or the directory of an original
// outside the volumes) must be reached without any symbolic link or ".." on
// the way, so that its path means what the administrator reads in it; once
// it is open, a swap of the directory or of a part of the way to it changes
// nothing. It may belong to any user (a user's own directory receives their
// file), but no one else may replace its entries: writable by its group or
// others only when sticky, as /tmp is.
//
// Thread-safety: no state.
#ifndef QUVEX_NSS_ROZODEVA_RESTORE_TARGET_H_
#define QUVEX_NSS_ROZODEVA_RESTORE_TARGET_H_

#include <sys/stat.h>

#include <string>

#include "nss/policy/quarantine_files.h"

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

// The restore target `target` (GetRestorePath) reached as described above;
// `restore_dir` as given to the tool (empty for none). A directory that
// cannot be used throws std::domain_error "can`t restore into directory " +
// quoted directory + ": " + the reason ("it is reached through a symbolic
// link", "its path has a '..' component", "it is writable by other users
// than its owner", strerror).
UserFile RestoreTargetFile(const std::string& target,
                           const std::string& restore_dir,
                           const ConfHolder& conf);

// True when `target` exists and is a regular file, resolved as the restore
// will create it: a symbolic link at the target is no regular file. Its
// status goes to *status then.
bool IsExistingRegularFile(const UserFile& target, struct stat* status);

// Removes `target` while it is still the regular file `known` (what
// IsExistingRegularFile found before the user was asked); any other entry
// stays, so the restore's exclusive create then fails on it. A failed
// removal throws boost::filesystem::filesystem_error "can`t remove file "
// with `path` and errno.
void RemoveExistingRegularFile(const UserFile& target, const std::string& path,
                               const struct stat& known);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_ROZODEVA_RESTORE_TARGET_H_
