// DroppedFiles: whether the files of the requests a stop drops still exist,
// asked one directory at a time; the collector asks it the same of the names
// a listing deletes (listed_deletions.h).
//
// Under churn (a build's temporary files) most of the files queued when a
// stop comes are deleted by then, and naming those would bury the few that
// need a scan; but an lstat per file costs the volume's latency each, and a
// stop has a fixed time for its questions (StopNaming). So the files are
// grouped by their directory, and each directory is read once (getdents): a
// name found there still exists, one missing from the whole directory is
// gone, and a directory that does not exist (ENOENT, ENOTDIR) holds none.
// Thousands of files in a few directories take a few calls.
//
// "Exists" keeps the sense an lstat of the path gave it: an entry of any
// type stands there. Only what certainly leads nowhere is gone: a directory
// that cannot be looked into for another reason (a link on the way, EACCES,
// EIO) has its files named all the same. A directory on a volume of the
// volumes' mount directory is opened beneath its volume without following
// links (base/qx_beneath.h), as a worker opens the files there, so that a
// user's link decides nothing; one elsewhere is opened by its path, as a
// worker does there. Names hold any byte but '/': they are compared as
// bytes, never parsed.
//
// A large directory is read while reading costs no more calls than looking
// its names up one by one would: at most one getdents call per name sought
// in it (each brings hundreds of entries). The names not found by then are
// looked up one by one beneath it (fstatat). So a directory of a million
// entries that one dropped file lies in costs a few calls, not thousands,
// while one that thousands lie in is read to its end. Its size is not
// asked first: a directory's st_size says nothing of its entries on every
// file system.
//
// Every call on the volume asks the stop's time first and none is cut
// short; a file whose directory was not read to an answer by then is
// unchecked. The directories are read in the order their first files were
// added, so that the files checked are the first ones.
//
// Thread-safety: requires external synchronization.
#ifndef QUVEX_NSS_DAEMON_DROPPED_FILES_H_
#define QUVEX_NSS_DAEMON_DROPPED_FILES_H_

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/qx_descriptor.h"
#include "nss/daemon/stop_naming.h"

namespace quvex {
namespace nss {

class DroppedFiles {
 public:
  enum class State { kUnchecked, kThere, kGone };

  // `volumes_directory`: NSS/NSSVolumesMountDir, ending with '/'; empty when
  // not known (every directory is then opened by its path).
  explicit DroppedFiles(const std::string& volumes_directory);
  DroppedFiles(const DroppedFiles&) = delete;
  DroppedFiles& operator=(const DroppedFiles&) = delete;

  // Adds the file at the absolute `path`; its index is the number of files
  // added before it.
  void Add(const std::string& path);
  // Asks whether the files added still exist, while `naming` has time.
  void Check(StopNaming& naming);
  // The same while `time_left` says so, asked before every call.
  void Check(const std::function<bool()>& time_left);

  const std::string& Path(size_t index) const { return m_files[index].path; }
  State StateOf(size_t index) const { return m_files[index].state; }
  // How many files are unchecked.
  size_t Unchecked() const;

 private:
  struct File {
    std::string path;
    size_t leaf;  // where its last component begins in `path`
    State state = State::kUnchecked;
  };
  // A directory that files were added in: `relative` beneath the volume
  // `base`, or, elsewhere, the directory `base` itself.
  struct Directory {
    std::string base;
    bool beneath_volume = false;
    std::string relative;
    std::vector<size_t> files;  // in the order added
  };

  // The directory opened for reading; invalid with errno set when it
  // cannot be.
  base::Descriptor Open(const Directory& directory);
  // Reads the names of `directory`, open in `fd`, then looks up those not
  // found, while `time_left`.
  void Read(const Directory& directory, const base::Descriptor& fd, const std::function<bool()>& time_left);

  const std::string m_volumes_directory;
  std::vector<File> m_files;
  std::vector<Directory> m_directories;                  // in the order first met
  std::unordered_map<std::string, size_t> m_directory;  // path -> m_directories index
  std::unordered_map<std::string, base::Descriptor> m_volumes;  // opened volumes
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_DROPPED_FILES_H_
