// NameReadings: the files on a volume that a file event's name can denote.
//
// NSS writes an event name with a backslash between its components, and
// keeps as it is a backslash that a Linux or NFS user put into a name: the
// name "\a\b.com" is the file b.com in the directory a, or the file "a\b.com"
// at the top of the volume. The first reading, every backslash a separator,
// is NSS's own; but a user who can write backslashes can put a file under
// each reading, a clean decoy under the first one and the infected file
// under another. So every reading that leads to an existing regular file is
// a file to check, the first reading first. The size NSS listed is that of
// one of them, which one is not known: each file found this way is checked
// with its own size.
//
// The readings are resolved beneath the volume's directory one component at
// a time, without following links (base/qx_beneath.h), trying at each
// backslash the separator first and then the literal character. A component
// that does not exist ends every reading through it, so the work is bounded
// by what exists, never by the 2^n readings of n backslashes. A '/' in a
// name is always a separator, and "." and ".." are never literal names.
//
// What a name costs: none of this for a name without a backslash after its
// first character, which has the first reading only and costs no system
// call. Otherwise the first reading is not looked at unless another one
// exists: when none does, it is taken as it stands, as it always was, and
// the modifier lookup and the worker's open then find or miss its file; when
// one does, the first reading is kept where anything stands at it (one
// lstat, also through links: the worker refuses what it must). The other
// readings need names holding a backslash, which are rare: a directory in
// which such a name is looked for a second time has its entries read once
// (at most kListedEntries of them; a larger one is asked name by name), and
// names it does not hold are not looked up again. The directories and what
// is known of them are kept for the names that follow (events of one
// listing tend to share their directories) until Forget, at most
// kCachedDirectories of them between two names.
//
// Thread-safety: requires external synchronization (the collector thread).
#ifndef QUVEX_NSS_DAEMON_NAME_READINGS_H_
#define QUVEX_NSS_DAEMON_NAME_READINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/qx_descriptor.h"

namespace quvex {
namespace nss {

class NameReadings {
 public:
  // The most directories kept open between two names.
  static constexpr size_t kCachedDirectories = 64;
  // The most entries read from a directory for its names with a backslash.
  static constexpr size_t kListedEntries = 4096;

  // `volume_path`: the volume's directory (NSS/NSSVolumesMountDir + name),
  // opened following links (the administrator's choice, not a user's).
  explicit NameReadings(const std::string& volume_path);

  // A file to check: its full path and size.
  struct File {
    std::string path;
    uint64_t size;
  };

  // The files to check for the NSS name `name`, listed with `listed_size`:
  // every other reading that leads to an existing regular file, after the
  // first reading when anything stands at it, each with the size it has;
  // when no other reading exists, the first one alone, as VolumeFilePath
  // gives it (whose error, for a name that leaves the volume, is thrown
  // then), with the listed size.
  std::vector<File> Files(const std::string& name, uint64_t listed_size);

  // Closes the directories kept open; the next name starts afresh.
  void Forget();

 private:
  struct Search;
  // A directory of the volume as the search knows it.
  struct Directory {
    enum class Names { kAsked, kListed, kTooMany };
    base::Descriptor fd;  // O_PATH; invalid when it cannot be opened
    Names names = Names::kAsked;
    int asked = 0;  // names with a backslash looked up one by one
    std::unordered_set<std::string> backslash_names;  // when kListed
  };

  // Tries every reading of the segments from `first` on beneath `directory`
  // (relative to the volume: "" or ending with '/'); `first_reading`: every
  // backslash so far a separator.
  void Resolve(Search& search, const std::string& relative, Directory& directory, size_t first,
               bool first_reading);
  // The directory `relative` (as above), from the cache or opened now: the
  // volume's own for "", else `component` beneath `parent`. A missing one is
  // kept as such.
  Directory& Open(const std::string& relative, const Directory* parent, const std::string& component);
  // Whether `name`, which holds a backslash, may stand in `directory`: false
  // only when its entries have been read and do not hold it.
  bool MayHold(Directory& directory, const std::string& name);
  // Reads the entries of `directory` for its names with a backslash.
  static void ReadNames(Directory& directory);

  std::string m_volume_path;
  std::unordered_map<std::string, Directory> m_directories;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_NAME_READINGS_H_
