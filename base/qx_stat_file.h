// Appending one block to a statistics file.
//
// The thread pools and the IPC pool managers keep counts for a period and
// append them as a block to their statistics files on request (SIGUSR1).
// A period ends only when its block is in the file: a file that cannot be
// opened is reported before the counts are read, and a block that could not
// be written whole (a full disk, /dev/full) is reported, not taken for done.
//
// Thread-safety: keeps no state; the caller serialises appends to one file.
#ifndef QUVEX_BASE_QX_STAT_FILE_H_
#define QUVEX_BASE_QX_STAT_FILE_H_

#include <functional>
#include <ostream>
#include <string>

namespace quvex {
namespace base {

// Opens the file at path for appending (created when missing), has `print`
// write the block into memory, appends it and closes the file. The open
// follows no symbolic link in the last component and never waits on a FIFO;
// only a regular file or a device is written to (OpenForWritingWithoutLinks).
// "" when the whole block is in the file; otherwise the line for the
// caller's log at ERROR:
//   "Error in open file " + path + " for writing: " + the system's text
//   when it cannot be opened (a link: ELOOP; a FIFO without a reader: ENXIO;
//   any other kind of file: EINVAL) (print is not called then);
//   "Error in write statistic to " + path + ": " + the system's text for a
//   short write or a failed close (where buffered bytes meet a full disk).
std::string AppendStatisticsBlock(const std::string& path,
                                  const std::function<void(std::ostream&)>& print);

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_STAT_FILE_H_
