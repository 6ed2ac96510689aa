// The daemon's scanning scope: which absolute paths it scans.
//
// A path is scanned when it lies below the NSS mount directory, on a protected
// volume (any volume when NSS/ProtectedVolumes is empty), and either in an
// included subtree or in no excluded one: an included entry wins over an
// excluded one whatever their lengths. Entries are matched as plain character
// prefixes of the path below the mount directory, without regard to component
// boundaries, so the excluded entry VOL1/tmp also covers VOL1/tmp.txt.
//
// The collector drops every request whose path IsExcluded rejects; the
// quarantine tool restores a still infected file only to a rejected path.
//
// Thread-safety: read-only on a holder that nobody changes meanwhile; the
// only side effect is DEBUG lines on `Log`.
#ifndef QUVEX_NSS_POLICY_PATHS_H_
#define QUVEX_NSS_POLICY_PATHS_H_

#include <string>
#include <vector>

namespace quvex {
namespace nss {

class ConfHolder;

// True when some entry of `set` is a prefix of `path` (an empty entry is a
// prefix of every path). Logs "IsInSet: check <path> and <entry>" per entry
// tried and "Match [<path>] with <entry>" for the one that matches; an empty
// set returns false without a line. `path` must not be null.
bool IsInSet(const char* path, const std::vector<std::string>& set);

// True when the file at the absolute `path` must not be scanned. Reads the
// mount directory (validated to end with '/'), the protected volumes and both
// path lists of `conf`.
bool IsExcluded(const std::string& path, const ConfHolder& conf);

// IsExcluded for the request's file, with the INFO line of its skip
// ("[<path>] size=<size> in ExcludedPaths -> skip check") when it is.
class CheckRequest;
bool SkippedAsExcluded(const CheckRequest& request, const ConfHolder& conf);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_PATHS_H_
