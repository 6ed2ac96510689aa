// NssName: a name as NSS lists it for a volume, split once into its
// components, and what its separators allow it to denote.
//
// NSS writes a name with a backslash (or a '/') between its components. A
// '/' is always a separator; a backslash is one in NSS's own reading, the
// first reading, but may also be a character of a name that a Linux or NFS
// user wrote: `\p\sub\f` is the file p/sub/f, or the file f in the directory
// literally named "p\sub" (name_readings.h looks for every reading that
// exists). So every component is kept as written, empty ones (a doubled
// separator) and "." and ".." too, each with the separator written before
// it: a name put together from them again is the one listed, and its every
// reading can still be made.
//
// A name beneath a volume begins with a separator. One that does not, or
// that holds a ".." component, leaves the volume in its first reading, and
// a user of the file server chooses the names: such a name gets no path.
//
// The parts are plain members: the tree of followed directories walks them
// as they are.
//
// Thread-safety: a value; a const one is safe for concurrent use.
#ifndef QUVEX_NSS_DAEMON_NSS_NAME_H_
#define QUVEX_NSS_DAEMON_NSS_NAME_H_

#include <cstddef>
#include <string>
#include <vector>

namespace quvex {
namespace nss {

struct NssName {
  // Splits `listed` at every backslash and '/'. The empty name, and a lone
  // separator, are one empty leaf.
  explicit NssName(const std::string& listed);

  // The components before the last one, and the separator written before
  // each; a first component written without one has a backslash, NSS's own
  // separator, as if it had been written.
  std::vector<std::string> directories;
  std::vector<char> separators;  // one per directory component
  // The last component (empty after a trailing separator) and its separator.
  std::string leaf;
  char leaf_separator = '\\';
  // The name began with a separator.
  bool rooted = false;

  // The number of components, the leaf included (at least one).
  size_t ComponentCount() const { return directories.size() + 1; }
  // Component `i` (< ComponentCount()): a directory's, the leaf's last, and
  // the separator before it.
  const std::string& Component(size_t i) const;
  char SeparatorBefore(size_t i) const;

  // Whether a backslash stands between two components: its characters may
  // then make one component in another reading.
  bool HoldsBackslash() const;
  // Whether the name may have readings besides its first one on a volume:
  // it holds a backslash between components and begins with a separator
  // (the readings of a name outside the volume are never looked for).
  bool HasOtherReadings() const { return rooted && HoldsBackslash(); }
  // Whether its first reading leads outside the volume: it does not begin
  // with a separator, or a component is "..".
  bool LeavesVolume() const;

  // The Linux path of the first reading on the volume whose path is
  // `volume_path`: every backslash a '/', the leading separators dropped,
  // and the two joined with exactly one '/'. Throws std::invalid_argument
  // "wrong file name '" + the name with every backslash a '/' + "': outside
  // the volume" when LeavesVolume().
  std::string FirstReadingPath(const std::string& volume_path) const;
  // Whether `path` is one of its readings on that volume: the first reading
  // with any of the backslashes between components kept as characters.
  bool ReadsAs(const std::string& volume_path, const std::string& path) const;
};

// The path of `relative` (components separated by '/', no leading one) on the
// volume whose path is `volume_path`: the two joined with exactly one '/'.
std::string JoinVolumePath(const std::string& volume_path, const std::string& relative);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_NSS_NAME_H_
