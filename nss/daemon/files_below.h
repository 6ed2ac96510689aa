// FilesBelow: the regular files below a directory of a volume, each reached
// beneath the volume without following a link, for a check of what a rename
// brought out of the paths the daemon does not scan.
//
// Thread-safety: pure function (the collector thread calls it).
#ifndef QUVEX_NSS_DAEMON_FILES_BELOW_H_
#define QUVEX_NSS_DAEMON_FILES_BELOW_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quvex {
namespace nss {

// Calls `visit` with the full path and the size of each regular file below
// the directory `directory` (a full path beneath `volume_path`), at most
// `limit` of them; true when there were no more. One directory descriptor is
// open at a time, whatever the depth; a directory that cannot be opened (gone
// meanwhile, a link in its place) holds nothing to visit.
bool ForEachFileBelow(const std::string& volume_path, const std::string& directory, size_t limit,
                      const std::function<void(const std::string& path, uint64_t size)>& visit);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_FILES_BELOW_H_
