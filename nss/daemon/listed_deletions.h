// ListedDeletions: whether nothing stands any more at the first reading of
// the names one listing deletes, asked one directory at a time.
//
// A listed deletion counts for the followed file or directory only where
// nothing stands at the first reading of its name once the listing has all
// happened (following.md): what was deleted may have been another
// reading's (a file's name of one reading aside). Under a churn of
// temporary files one listing deletes thousands of files in a few
// directories, and an lstat each would cost the volume's latency each, on
// the collector thread. So the
// names are gathered before the listing takes effect, and a directory that
// holds two of them or more is read once (DroppedFiles: its entries while
// that costs no more calls than the names would, then each name it did not
// give looked up by itself). A name alone in its directory, or one not
// gathered, is looked up by itself (one lstat) when asked. A user decides
// how many directories a listing's deletions spread over: a listing looks
// at most kLooks times, a directory read or a name looked up alone.
//
// "Nothing stands there" keeps DroppedFiles' sense of "gone": only what
// certainly leads nowhere. What could not be asked, for want of time (a
// stop's) or beyond kLooks, is taken as standing: the deletion does not
// count, and the file stays followed, to be named if nothing reaches it.
//
// Thread-safety: requires external synchronization (the collector thread).
#ifndef QUVEX_NSS_DAEMON_LISTED_DELETIONS_H_
#define QUVEX_NSS_DAEMON_LISTED_DELETIONS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "nss/daemon/dropped_files.h"

namespace quvex {
namespace nss {

class ListedDeletions {
 public:
  // The most directories read and names looked up alone for one listing.
  static constexpr size_t kLooks = 1000;

  // `volume_path`: the volume's directory (mount directory + name).
  explicit ListedDeletions(const std::string& volume_path);
  ~ListedDeletions();
  ListedDeletions(const ListedDeletions&) = delete;
  ListedDeletions& operator=(const ListedDeletions&) = delete;

  // A listing begins: what the last one asked is forgotten.
  void Clear();
  // The first reading (a full path) of a name the listing deletes, which
  // NothingAt may be asked about.
  void Add(const std::string& path);
  // Reads the directories that hold two of the paths added or more, the
  // first kLooks of them, while `time_left`, asked before every call on the
  // volume.
  void Look(const std::function<bool()>& time_left);
  // Whether nothing stands at `path`: as the directory read said, else one
  // lstat while `time_left` and the listing's looks last; false once they
  // do not.
  bool NothingAt(const std::string& path, const std::function<bool()>& time_left);
  // Takes one of the listing's looks for another question about the volume
  // (the other readings of a name): false once they are used up.
  bool TakeLook();

 private:
  // Where a file's directory ends in its path: the directories are told
  // apart by what comes before.
  static size_t LeafAt(const std::string& path);

  const std::string m_volumes_directory;
  std::vector<std::string> m_paths;  // in the order added
  // The paths added in each directory (with its last '/').
  std::unordered_map<std::string, size_t> m_in_directory;
  // The directories read, and each path's index among the files they hold.
  std::unique_ptr<DroppedFiles> m_read;
  std::unordered_map<std::string, size_t> m_read_at;
  size_t m_looks = 0;  // taken for the listing
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_LISTED_DELETIONS_H_
