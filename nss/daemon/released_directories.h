// ReleasedDirectories: the directories that renames took out of the paths
// the daemon does not scan (ExcludedPaths, IncludedPaths), walked where the
// renames listed since have put them.
//
// A file changed under such a path was skipped, never checked; a directory
// renamed from there to a scanned place brings every file below it where
// each must be checked, though no event names them. Each file costs its
// caller a lookup, so a large directory is walked over several passes, and
// the renames listed meanwhile, or right after the one that released it in
// the same listing, move what is left to walk. What is left is kept as
// places: a directory still to be read, or one read whose files are still
// to be handed out, by its path where the renames listed so far put it
// (the first readings of the names listed, and the names the walk found
// below them). A file handed out is the followed files' to follow from then
// on (followed_files.h).
//
// Invariants:
//  1. A place lies where the renames listed since it was found put it: a
//     rename of it or of a directory above it rewrites its path, in the
//     order listed.
//  2. A directory that a rename takes from below a place not read yet to
//     where no place not read yet lies is a place of that walk: a rename
//     out of what is left to walk takes no file out of the walk.
//  3. Where a rename may have moved another directory than the place (a
//     backslash read otherwise, or something still standing at its source
//     once the listing has happened), the place stays and is walked where
//     the rename put it too; and where the new name reads otherwise, at
//     each of its other readings that leads to a directory as well.
//  4. A walk finds at most `limit` regular files, the first found, and
//     renames make at most `limit` places in it; a WARN line names its
//     directory where it had more.
//  5. A place that could not be read waits for the next pass; once a pass
//     that listed every closed epoch has not moved it, nothing says where
//     it went, and it is forgotten. So is a place read empty, which waits
//     as long: a rename not listed yet may have put another directory
//     there, and one listed since that moves the place has it read again
//     where it went.
//
// Thread-safety: requires external synchronization (the collector thread).
#ifndef QUVEX_NSS_DAEMON_RELEASED_DIRECTORIES_H_
#define QUVEX_NSS_DAEMON_RELEASED_DIRECTORIES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace quvex {
namespace nss {

class ReleasedDirectories {
 public:
  // A regular file found below a released directory: its full path, its
  // name as NSS would list it ('/' between its components), and its size
  // when it was found.
  struct File {
    std::string path;
    std::string name;
    uint64_t size = 0;
  };

  // `volume_path`: the volume's directory; `limit`: the most files a walk
  // finds.
  ReleasedDirectories(const std::string& volume_path, size_t limit);

  // A pass of the volume begins.
  void BeginPass() { ++m_pass; }
  // A directory rename listed, in the order listed: `from` to `to`, the
  // full paths of the first readings of its names. `released`: it took the
  // directory out of the paths not scanned, and the files below `to` are
  // to be walked. `stayed` is asked, once at most, where the rename meets a
  // place: whether something still stands at `from` once the listing has
  // happened; and `elsewhere` too: the paths of the other readings of the
  // name `to` that lead to a directory, where what the rename moved may
  // stand as well (a backslash in the name may be a character of it).
  void Renamed(const std::string& from, const std::string& to, bool released,
               const std::function<bool()>& stayed,
               const std::function<std::vector<std::string>()>& elsewhere = nullptr);
  // Before a pass's walk (`listed_all`: the pass listed every closed
  // epoch): the places that could not be read in an earlier pass are
  // forgotten, or read again when the pass did not list everything; those
  // read empty in an earlier pass are forgotten.
  void Settle(bool listed_all);
  // The next file to hand out, where it is now; `may_read` is asked before
  // each directory is read. False when the walks have no file left for
  // this pass (every place done, missed in this pass, or not read as
  // `may_read` said).
  bool Next(const std::function<bool()>& may_read, File* file);
  // Whether no walk is left.
  bool Empty() const { return m_walks.empty(); }
  // The directories (each walk's, where it is now) below which directories
  // are left to read.
  std::vector<std::string> Unread() const;

 private:
  struct Place {
    std::string path;
    bool read = false;
    // Found when read: each file's last component and size, and the next
    // one to hand out.
    std::vector<std::pair<std::string, uint64_t>> files;
    size_t next = 0;
    uint64_t missed = 0;  // the pass in which it could not be read; 0: none
    uint64_t read_empty = 0;  // the pass in which it was read and held nothing; 0: none
  };
  // What is left of the walk of one released directory.
  struct Walk {
    std::string directory;  // where it is now, for the lines
    std::list<Place> places;
    size_t found = 0;  // files found so far
    size_t made = 0;   // places renames made
    bool cut = false;  // a bound was met: no more is found
  };
  enum class Reading { kRead, kMissed, kNothing };

  // Reads `place` of `walk`: its files, and its directories as places.
  Reading Read(Walk* walk, Place* place);
  // `place` where a rename put it, at `path`: not missed there yet, and to
  // be read again there if it was read empty.
  static Place MovedTo(const Place& place, const std::string& path);
  // Adds a place that a rename made to `walk`, within its bound.
  void AddMade(Walk* walk, Place place);
  // The walk met a bound: the WARN line, once.
  void Cut(Walk* walk);
  // Whether `path` lies at or below a place not read yet.
  bool Covered(const std::string& path) const;

  const std::string m_base;  // the volume's path and one '/'
  const size_t m_limit;
  uint64_t m_pass = 1;
  std::list<Walk> m_walks;  // oldest first
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_RELEASED_DIRECTORIES_H_
