// Directories whose entries users other than the owner may replace, and the
// tool's refusal to trust what it finds in them by name.
//
// Whoever may write a directory may rename any entry of it over any other,
// unless the directory is sticky: then only the owner of an entry (or of the
// directory, or root) may. So where a directory's group or others may write
// it without the sticky bit, a file found there by its name need not be the
// file that was put there, and a file put there need not stay. The restore
// directory is refused for that (restore_target.h): what its owner finds
// there need not be what was restored. The quarantine store is refused for
// restores and rescans: a member of its group could rename a data file of
// exactly the size of another's entry over that entry's data file, and the
// tool (often root) would give the member's bytes to the other's path.
// Listing and removing entries there stay possible: they hand nobody's bytes
// to anyone.
//
// Thread-safety: stateless.
#ifndef QUVEX_NSS_ROZODEVA_REPLACEABLE_ENTRIES_H_
#define QUVEX_NSS_ROZODEVA_REPLACEABLE_ENTRIES_H_

#include <sys/stat.h>

#include <string>

namespace quvex {
namespace nss {

// Throws std::domain_error `refused` + "it is writable by other users than
// its owner" when `directory`, a directory's status, lets users other than
// its owner (and root) replace its entries: its group or others may write it
// and it is not sticky.
void RefuseReplaceableEntries(const struct stat& directory, const std::string& refused);

// Refuses the quarantine store `store` (Quarantine/Path) for `command`
// ("restore" or "rescan") when its entries are replaceable, with the
// std::domain_error "can`t " + command + " from quarantine directory " +
// quoted store + ": it is writable by other users than its owner"; a store
// that cannot be opened gives ": " + strerror(errno) instead. The store is
// looked up once, as a descriptor, and its status read from that.
void RefuseStoreWithReplaceableEntries(const std::string& store, const std::string& command);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_ROZODEVA_REPLACEABLE_ENTRIES_H_
