// FollowedFiles: the files of one volume whose requests are on their way,
// kept where the directory renames NSS lists put them, until nothing a
// rename could still tell about them is unlisted; and ListedFile, the origin
// (request_origin.h) of every request the NSS collector makes.
//
// Between the listing that names a file and the end of its check, a user may
// rename a directory above it: the modifier lookup or the worker's open then
// finds nothing at the path, or a link, or a decoy put in the directory's
// place, and the file itself is elsewhere; and a file quvexd reads or the
// quarantine copies by its name may move away in the middle. That rename is
// an event of an epoch listed later. So every file listed is followed: it
// hangs below the node of its directory in the volume's DirectoryTree, which
// the renames of every listing move, and after each pass (TakeMoves) each
// file that a rename has put under a name not yet checked is checked there
// too, whatever its check at the old name found. Nothing is ever unchecked
// for it: the names to check only grow.
//
// A file is followed while any of its requests is on its way (queued, in a
// worker, waiting for a lease) and then until a pass has listed every epoch
// that was open when its last request ended: no rename made before then can
// be unlisted. A file that NSS lists as deleted needs no word when it is
// forgotten.
//
// Bounds. Files with a request on their way are as many as the queue holds.
// Of the others, at most `limit` are kept (a full memory drops the oldest,
// with a WARN line saying where the file is now) and each at most `lifetime`
// (passes that keep failing list nothing). The tree holds only the
// directories of followed files, and the nodes renames leave behind for
// them. Renames are not kept at all: however many a user makes, they move
// nodes and are forgotten.
//
// Thread-safety: FollowedFiles is safe for concurrent use; m_mutex guards the
// tree and every file. The collector thread lists, takes the moves and
// settles; any thread that drops a request ends a hold (ListedFile's
// destructor) or reports a file gone. m_mutex is never held while a request
// is made or dropped, nor while a line is logged; it may be taken under the
// check queue's mutex (a request dropped there), never the other way round.
// ListedFile is immutable.
#ifndef QUVEX_NSS_DAEMON_FOLLOWED_FILES_H_
#define QUVEX_NSS_DAEMON_FOLLOWED_FILES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nss/daemon/directory_tree.h"
#include "nss/policy/check_request.h"
#include "nss/policy/request_origin.h"

namespace quvex {
namespace nss {

// One followed file: a place in the tree and what was checked of it.
struct FollowedFile {
  typedef std::chrono::steady_clock Clock;

  DirectoryNode* directory = nullptr;
  std::string leaf;
  char separator = '\\';
  std::vector<std::string> checked;  // NSS names whose readings were checked
  uint64_t generation = 0;           // the tree's when `checked` was brought up to date
  std::string path;                  // of its last request, for the log lines
  uint64_t size = 0;
  uint64_t listed_size = 0;  // listed with its last change: that of no other reading
  size_t holds = 0;     // requests on their way, and the listing's own hold
  bool gone = false;    // a request found nothing at its path
  bool deleted = false;  // NSS listed its deletion, or its directory's before a merge moved it
  uint64_t mark_floor = 0;  // the tree's deletion marks up to this stamp are older than it
  uint64_t pass = 0;    // when its last hold ended: the passes begun then
  Clock::time_point since;
  std::list<FollowedFile>::iterator self;
  std::list<FollowedFile*>::iterator done;  // in m_done while holds == 0
  uint64_t visit = 0;
};

class FollowedFiles : public std::enable_shared_from_this<FollowedFiles> {
 public:
  typedef FollowedFile::Clock Clock;

  // `volume_path`: the volume's directory, for the paths in log lines.
  FollowedFiles(const std::string& volume_path, size_t limit, std::chrono::seconds lifetime,
                std::function<Clock::time_point()> clock = Clock::now);
  ~FollowedFiles();
  FollowedFiles(const FollowedFiles&) = delete;
  FollowedFiles& operator=(const FollowedFiles&) = delete;

  // A pass begins.
  void BeginPass();

  // The events of a listing, in the order listed. A change of the file
  // `name`: the file, with a hold that Release gives back.
  FollowedFile* Listed(const std::string& name);
  void Renamed(const std::string& from, const std::string& to);
  // The deletion of the file or (`directory`) the directory `name`.
  void Deleted(const std::string& name, bool directory);

  // A change of `file`, listed as `listed` with `size` bytes: the NSS names
  // to check now, `listed` and where renames have put it since; they count
  // as checked from now on, and the file's size as that one.
  std::vector<std::string> NamesToCheck(FollowedFile* file, const std::string& listed, uint64_t size);
  // The origin of a request for `file` at `path`, with a hold of its own
  // that ends when the origin goes.
  std::shared_ptr<RequestOrigin> Origin(FollowedFile* file, const std::string& path, uint64_t size);
  // Nothing was found at `path` for `file`.
  void Gone(FollowedFile* file, const std::string& path, uint64_t size);
  // Ends a hold on `file`.
  void Release(FollowedFile* file);

  // After a pass's listings: each file that renames have put under names
  // not checked yet, with those names (now counted as checked), its size and
  // a hold that the caller gives back with Release.
  struct Move {
    FollowedFile* file;
    std::vector<std::string> names;
    uint64_t size;
  };
  std::vector<Move> TakeMoves();
  // Forgets the files without hold that are done with: all those that came
  // before this pass when it listed every closed epoch (`listed_all`), and
  // those kept longer than the lifetime.
  void Settle(bool listed_all);

  // The followed files, and the tree's nodes.
  size_t Size() const;
  size_t Directories() const;
  // The nodes and files the tree's walks have stepped on (for the tests of
  // what an event costs).
  uint64_t TreeSteps() const;

 private:
  // A line to log once m_mutex is released.
  struct Line {
    int level;
    std::string text;
  };
  // Under m_mutex: the current NSS name of `file`.
  std::string CurrentName(const FollowedFile& file) const;
  // Under m_mutex: adds a hold; a file without one leaves m_done.
  void Hold(FollowedFile* file);
  // Under m_mutex: takes `file` out of the tree and frees it, with the line
  // that says why when it deserves one.
  void Forget(FollowedFile* file, const std::string& reason, bool warn, std::vector<Line>* lines);
  static void Write(const std::vector<Line>& lines);

  const std::string m_volume_path;
  const size_t m_limit;
  const std::chrono::seconds m_lifetime;
  const std::function<Clock::time_point()> m_clock;
  mutable std::mutex m_mutex;
  DirectoryTree m_tree;             // under m_mutex
  std::list<FollowedFile> m_files;  // under m_mutex
  std::list<FollowedFile*> m_done;  // under m_mutex: without hold, oldest first
  uint64_t m_passes = 0;            // under m_mutex
  uint64_t m_visits = 0;            // under m_mutex
};

class ListedFile : public RequestOrigin {
 public:
  // Takes over a hold on `file`. `followed` is held weakly: a request may
  // outlive a volume that left the configuration, and its file is then
  // nobody's to follow.
  ListedFile(std::weak_ptr<FollowedFiles> followed, FollowedFile* file);
  ~ListedFile() override;
  ListedFile(const ListedFile&) = delete;
  ListedFile& operator=(const ListedFile&) = delete;

  void FileGone(const request_t& request) override;

 private:
  const std::weak_ptr<FollowedFiles> m_followed;
  FollowedFile* const m_file;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_FOLLOWED_FILES_H_
