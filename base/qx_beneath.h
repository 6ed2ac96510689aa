// Opening, creating and unlinking a path beneath a directory without
// following a symbolic link in any component below that directory.
//
// Files on the volumes belong to the file server's users, who can replace a
// directory by a symbolic link between the moment the daemon decided to act
// on a file and the moment it acts. A root process that resolved the path
// again would then read, write or delete a file in another tree. These
// functions resolve the path below a base directory one way only: every
// component below the base must be a real directory (or, for the last one,
// the entry itself), never a symbolic link, and never "..".
//
// The base directory itself is opened by its path and may be (or lie below)
// a symbolic link: it is the administrator's choice (a volume's mount point
// may be a link), not a user's.
//
// Resolution uses openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where
// the kernel has it; elsewhere a walk opens one component at a time with
// openat(O_PATH | O_DIRECTORY | O_NOFOLLOW). Both give the same results. The
// walk also takes a path too long for one call (FitsOneLookup): deep
// directories on a volume give paths of any length, each component of which
// the kernel takes.
//
// The relative path: components are separated by '/'; empty components and
// "." are skipped; a ".." component, or a leading '/', is refused with EXDEV.
// An absolute path may be given to the string-base overloads instead: it must
// then begin with the base followed by '/' (a base written with or without a
// trailing '/'), and the rest is the relative path; any other absolute path
// is refused with EXDEV.
//
// Errors follow the system calls' own convention so that every caller can
// word its own message: a failure returns an invalid Descriptor (or false)
// and leaves errno set. A symbolic link met below the base gives ELOOP, a
// component that is not a directory ENOTDIR, a missing one ENOENT.
//
// Every descriptor returned is close-on-exec.
//
// Thread-safety: the functions keep no state and may be called from any
// thread at once.
#ifndef QUVEX_BASE_QX_BENEATH_H_
#define QUVEX_BASE_QX_BENEATH_H_

#include <sys/types.h>

#include <string>

#include "base/qx_descriptor.h"

namespace quvex {
namespace base {

// Whether the kernel takes `path` in one call: it refuses a path of PATH_MAX
// bytes or more (ENAMETOOLONG), however short its components. A longer one
// is reached only step by step, as the functions below do beneath a base.
bool FitsOneLookup(const std::string& path);

// Opens the base directory itself, following symbolic links, as an O_PATH
// descriptor suitable as the `base_fd` of the functions below.
Descriptor OpenBaseDirectory(const std::string& base);

// Opens `relative` beneath the directory `base_fd` with the open(2) `flags`,
// to which O_NOFOLLOW and O_CLOEXEC are always added, so the last component
// is not followed either. The usual forms:
//   read:    O_RDONLY (add O_NONBLOCK to open a FIFO without hanging, then
//            fstat the descriptor to check it is a regular file);
//   create:  O_WRONLY | O_CREAT | O_EXCL with `mode` (umask applies; fchmod
//            the descriptor for exact bits);
//   write:   O_WRONLY (or O_RDWR), without O_CREAT, optionally O_TRUNC.
// `mode` is used only with O_CREAT or O_TMPFILE. An empty relative path opens
// the base directory itself (with the given flags). With O_PATH, a symbolic
// link as the last component is opened as the link itself, as open(2) does
// with O_PATH | O_NOFOLLOW: fstat the descriptor before trusting its type.
Descriptor OpenBeneath(int base_fd, const std::string& relative, int flags,
                       mode_t mode = 0);
// The same below a base given by its path; `path` is relative to it, or
// absolute and beginning with it. Where openat2 is there, no link lies on the
// whole way and the whole path fits one call, this is one system call;
// otherwise the base is opened with OpenBaseDirectory first.
Descriptor OpenBeneath(const std::string& base, const std::string& path,
                       int flags, mode_t mode = 0);

// Opens the directory that holds the last component of `relative`, beneath
// `base_fd`, as an O_PATH descriptor, and stores that last component in
// *leaf. For operations on the entry itself (unlinkat, mkdirat, renameat,
// fstatat with AT_SYMLINK_NOFOLLOW). A path without a last component (empty,
// or only "." components) gives EINVAL.
Descriptor OpenParentBeneath(int base_fd, const std::string& relative,
                             std::string* leaf);

// Removes the entry `relative` beneath `base_fd`: unlinkat on its parent with
// `flags` (0 for a file, AT_REMOVEDIR for an empty directory). A symbolic
// link as the last component is removed itself, never its target. Returns
// false with errno set on failure.
bool UnlinkBeneath(int base_fd, const std::string& relative, int flags = 0);
bool UnlinkBeneath(const std::string& base, const std::string& path,
                   int flags = 0);

// Creates the directory `relative` beneath `base_fd` with `mode` (umask
// applies). Returns false with errno set on failure (EEXIST when it exists).
bool MkdirBeneath(int base_fd, const std::string& relative, mode_t mode);
bool MkdirBeneath(const std::string& base, const std::string& path,
                  mode_t mode);

// Opens the file of the descriptor `fd` again with `flags` (+ O_CLOEXEC),
// through its /proc/self/fd link: the very inode of `fd`, whatever now stands
// at the path it was opened by, and no path walk. It turns an O_PATH
// descriptor, which needs no permission and opens no FIFO, into one that
// reads or writes once the file has been checked. Add O_NONBLOCK unless the
// type is known. An invalid Descriptor with errno set on failure.
Descriptor ReopenDescriptor(int fd, int flags);

// ReopenDescriptor for reading or writing the file's data, whatever its
// type: without blocking (+ O_NONBLOCK), so that a FIFO or a device never
// holds the caller, except for a regular file that is under a lease (its
// owner's, or a file server's for a client that caches it). Such an open
// would fail at once with EWOULDBLOCK, where every other reader's open waits
// for the holder to give the lease up, which the kernel bounds by its
// lease-break time (/proc/sys/fs/lease-break-time); so it waits too. A
// signal whose handler was installed without SA_RESTART gives that wait up
// (EINTR): a caller's thread that must not wait on at a stop. An invalid
// Descriptor with errno set on failure.
Descriptor ReopenForData(int fd, int flags);

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_BENEATH_H_
