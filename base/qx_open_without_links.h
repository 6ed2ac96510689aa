// How root opens a file by its name in a directory that others may be able
// to write: a statistics file, a log file, a user's file being cured (for
// writing), a quarantine store file (for reading).
//
// Whoever can write the directory can put a symbolic link at the file's name,
// which would lead the open to any file, or a FIFO, which would hold the
// opening thread until a peer comes. These opens follow no link in the last
// component and never wait on a FIFO; the caller refuses, by the status
// returned, the kinds of file it does not work on.
//
// Thread-safety: stateless; logs nothing, so it may run under the log's own
// lock.
#ifndef QUVEX_BASE_QX_OPEN_WITHOUT_LINKS_H_
#define QUVEX_BASE_QX_OPEN_WITHOUT_LINKS_H_

#include <sys/stat.h>

#include <string>

#include "base/qx_descriptor.h"

namespace quvex {
namespace base {

// Opens path for writing, adding `flags` (O_APPEND, for one) to O_WRONLY |
// O_CREAT (a new file gets 0666 under the umask), and puts the file's status
// into `info`. The descriptor is close-on-exec and blocking; on failure it
// holds -1 and errno tells why (ELOOP for a link, ENXIO for a FIFO without a
// reader).
Descriptor OpenForWritingWithoutLinks(const std::string& path, int flags,
                                      struct stat* info);

// Opens an existing file at path for reading, as above (ELOOP for a link).
Descriptor OpenForReadingWithoutLinks(const std::string& path,
                                      struct stat* info);

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_OPEN_WITHOUT_LINKS_H_
