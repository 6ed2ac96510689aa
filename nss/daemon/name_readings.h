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
// that does not exist ends every reading through it. A '/' in a name is
// always a separator, and "." and ".." are never literal names.
//
// What a name costs, whatever a user makes of the volume: the search goes
// from place to place, a place being a directory together with the part of
// the name that follows it. It looks at the file a place holds before the
// directories below it, enters a place once however many readings lead to
// it (a chain of directories named "\" gives as many ways to each place as
// the Fibonacci numbers), and enters at most kPlacesLookedInto places; an
// ordinary name needs one place per component. A name whose readings go
// beyond that, or a directory or file that could not be looked at for
// another reason than its absence or a link (EMFILE, EIO...), is named in
// one WARN line with what was not checked; the first reading is then always
// among the files (unless it leaves the volume), so that nothing is left
// unchecked silently.
//
// A name without a backslash after its first character has the first
// reading only and costs no system call. Otherwise the first reading is not
// looked at unless another one exists: when none does, it is taken as it
// stands, as it always was, and the modifier lookup and the worker's open
// then find or miss its file; when one does, the first reading is kept
// where anything stands at it (one lstat, also through links: the worker
// refuses what it must). The other readings need names holding a backslash,
// which are rare: a directory in which such a name is looked for a second
// time has its entries read once (at most kListedEntries of them; a larger
// one, or one that cannot be read, is asked name by name), and names it does
// not hold are not looked up again.
//
// Descriptors: the volume's own directory, and at most kCachedDirectories
// others, the most recently used, kept for the names that follow (events of
// one listing tend to share their directories) until Forget; and for a
// moment one more while a directory's entries are read, or two while a path
// is walked where the kernel lacks openat2. A directory closed to make room
// is opened again by its path beneath the volume when the search comes back
// to it.
//
// Thread-safety: requires external synchronization (the collector thread).
#ifndef QUVEX_NSS_DAEMON_NAME_READINGS_H_
#define QUVEX_NSS_DAEMON_NAME_READINGS_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/qx_descriptor.h"

namespace quvex {
namespace nss {

class NameReadings {
 public:
  // The most directories kept open besides the volume's own, during a
  // name's search and between names.
  static constexpr size_t kCachedDirectories = 16;
  // The most entries read from a directory for its names with a backslash.
  static constexpr size_t kListedEntries = 4096;
  // The most places one name's search enters.
  static constexpr size_t kPlacesLookedInto = 128;
  // The most failures a WARN line names one by one; the others are counted.
  static constexpr size_t kNamedFailures = 3;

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
  // when no other reading exists, the first one alone, as
  // NssName::FirstReadingPath gives it (whose error, for a name that leaves
  // the volume, is thrown then), with the listed size. When not every reading could be looked at
  // (the WARN line above), the first reading is there in any case, with the
  // listed size when nothing stands at it, unless it leaves the volume.
  std::vector<File> Files(const std::string& name, uint64_t listed_size);
  // Whether `name` may have readings besides its first one, which Files then
  // looks for on the volume: a backslash after its first character.
  static bool HasOtherReadings(const std::string& name);
  // Whether a reading of `name` besides its first one may lead to a regular
  // file: one does, or not every reading could be looked at. Writes no
  // line: the caller takes the file as standing.
  bool OtherReadingMayStand(const std::string& name);
  // The full paths of the readings of `name` besides its first one that
  // lead to a directory, as far as the search could look. Writes no line.
  std::vector<std::string> OtherDirectories(const std::string& name);

  // The status of the file at `path`, a path on the volume as Files gives
  // it, reached beneath the volume without following a link, through the
  // directories kept open: its device, inode, type, owner, size and
  // modification time as the lookup of its entry gave them. False when
  // nothing but a link stands there, or nothing could be reached.
  bool Status(const std::string& path, struct stat* status);

  // Closes the directories kept open; the next name starts afresh.
  void Forget();

 private:
  struct Search;
  // A directory of the volume as the search knows it.
  struct Directory {
    enum class Names { kAsked, kListed, kTooMany };
    std::string relative;  // beneath the volume: "" or ending with '/'
    base::Descriptor fd;   // O_PATH
    Names names = Names::kAsked;
    int asked = 0;  // names with a backslash looked up one by one
    std::unordered_set<std::string> backslash_names;  // when kListed
  };

  // Looks at every reading of the search's name.
  void SearchAll(Search& search);
  // The place `relative` (as above) with the components from `first` on;
  // `first_reading`: every backslash so far a separator. Its file first,
  // then the places below it.
  void Resolve(Search& search, const std::string& relative, size_t first, bool first_reading);
  // Looks at the file of the place: all the components left joined by their
  // backslashes.
  void CheckLeaf(Search& search, const std::string& relative, size_t first, bool first_reading);
  // Whether the search goes into the place: not when it has been there, nor
  // once it has entered kPlacesLookedInto places (it then stops, noting
  // where).
  bool Enter(Search& search, const std::string& relative, size_t first, bool first_reading) const;
  // The directory `relative`, open: the volume's own for "", else one kept,
  // else opened now (`component` beneath `parent` when given, else the whole
  // path beneath the volume's) and kept in place of the least recently used
  // one. nullptr when it cannot be opened; a failure other than its absence
  // or a link is noted in the search.
  Directory* Open(Search& search, const std::string& relative, const Directory* parent = nullptr,
                  const std::string& component = std::string());
  // The same, with errno set and nothing noted when it cannot be opened.
  Directory* OpenKept(const std::string& relative, const Directory* parent = nullptr,
                      const std::string& component = std::string());
  // Notes in the search that `relative` (beneath the volume) could not be
  // looked at (`what`) for the system error `error`.
  void NoteFailure(Search& search, const char* what, const std::string& relative, int error) const;
  // The WARN line of a search that did not look at every reading.
  void Warn(const Search& search, const std::string& name) const;
  // Whether `name`, which holds a backslash, may stand in `directory`: false
  // only when its entries have been read and do not hold it.
  bool MayHold(Directory& directory, const std::string& name);
  // Reads the entries of `directory` for its names with a backslash.
  static void ReadNames(Directory& directory);

  std::string m_volume_path;
  Directory m_volume;  // opened at the first search that needs it
  std::list<Directory> m_directories;  // the most recently used first
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_NAME_READINGS_H_
