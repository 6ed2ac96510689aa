// ParsePidFile: address lists from a peer's pid file.
//
// A peer such as the scanning daemon can be named in an address list by its
// pid file, as "pid:" + path. The file holds the process id on its first line
// and one listening address per further line: "host:port" (split at the last
// colon, so IPv6 hosts keep theirs) becomes "inet:port@host", anything else
// is a UNIX-domain socket path and becomes "local:" + line. Lines are taken
// as they are (no trimming; a carriage return stays part of the line).
//
// Because the file's lines choose the peers the process talks to, the file
// is read only when it is a regular file that neither group nor others may
// write, owned by root, by this process's effective uid, or by the owner of
// its directory when that directory can be written only by root or by that
// owner (a peer's service account writing its own pid file), and only up to
// 64 KiB; otherwise it yields no address. In a directory that somebody
// besides root and the directory's owner may write (its group or others),
// the file must also be reached without a link (no symbolic link at its
// name, a link count of 1): a link there could be anybody's. Elsewhere a
// symbolic link at the name is followed only when root or this process's
// uid made it, or it leads to a file of its own maker. Opening never blocks
// (a FIFO at the path is refused, not waited on).
//
// Thread-safety: no shared state; safe for concurrent use.
#ifndef QUVEX_IPC_SESSIONS_PID_FILE_H_
#define QUVEX_IPC_SESSIONS_PID_FILE_H_

#include <cstddef>
#include <list>
#include <string>

namespace quvex {
namespace ipc {

// Largest pid file that is read.
constexpr std::size_t kMaxPidFileSize = 64 * 1024;

// False when `spec` is not a "pid:" spec (scheme compared without regard to
// case or surrounding blanks); `addresses` is then unchanged. True when it
// is: the file's addresses (possibly none) have been appended in file order.
// A bad or unreadable file is logged, never thrown.
bool ParsePidFile(std::list<std::string>& addresses, const std::string& spec);

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_PID_FILE_H_
