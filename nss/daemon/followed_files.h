// FollowedFiles: the files of one volume whose requests are on their way,
// kept where the directory renames NSS lists put them, until nothing a
// rename could still tell about them is unlisted; and ListedFile, the origin
// (request_origin.h) of every request the NSS collector makes. following.md
// beside this file tells the story of the followed files as a whole.
//
// Every file listed is followed: it hangs below the node of its directory in
// the volume's DirectoryTree, which the renames of every listing move. A
// request that waits moves with its file (ListedFile::PathToOpen) where a
// rename surely took it; a worker that finds nothing where it opens a
// request hands it back (ListedFile::TakeBackMissed), to be queued again
// where the next listing puts the file. After each pass (TakeMoves), each
// file a rename has moved is checked where it is now, but not at a reading
// where the very file one of its checks reached stands unchanged
// (FileIdentity): a check counts for the file it reached alone.
//
// A file is followed while any of its requests is on its way (queued, in a
// worker, waiting for a lease) and then until a pass has listed every epoch
// that was open when its last request ended: no rename made before then can
// be unlisted. Of the files without a request on their way, FollowedBound
// says which are kept, and each at most `lifetime` (passes that keep failing
// list nothing). A file whose requests were all for an empty file is never
// scanned, wherever a rename puts it: it is forgotten as its last hold ends.
//
// Thread-safety: FollowedFiles is safe for concurrent use; m_mutex guards the
// tree and every file. One thread, the collector's, lists (Listed, Renamed,
// Deleted), takes the moves and settles. TakeMoves lets go of m_mutex
// between the steps of its walk, and Renamed while it waits on the volume;
// nothing reshapes the tree meanwhile: a file that another thread's Release
// forgets then leaves it after the walk, or the rename.
// Any thread that drops a request ends a hold (ListedFile's destructor),
// asks where to open a file or reports what its check found.
// m_mutex is never held while a request is made or dropped, nor while a line
// is logged; it may be taken under the check queue's mutex (a request
// dropped there, a waiting request's path asked there), never the other way
// round. ListedFile is safe for concurrent use.
#ifndef QUVEX_NSS_DAEMON_FOLLOWED_FILES_H_
#define QUVEX_NSS_DAEMON_FOLLOWED_FILES_H_

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/qx_hand_off_mutex.h"
#include "nss/daemon/directory_tree.h"
#include "nss/daemon/followed_bound.h"
#include "nss/daemon/last_places.h"
#include "nss/policy/check_request.h"
#include "nss/policy/request_origin.h"

namespace quvex {
namespace nss {

// What a check saw of a file: the same file (device and inode) with the same
// size and modification time still holds what that check scanned, since a
// write that changes it is an event of its own, and a write stamps the file
// with the time. But the clock that stamps files moves in ticks: a file
// written again within the tick of its last write may keep its time, and
// its size too. So an identity proves the contents unchanged only where the
// file had not been written for kAgedFor when the check opened it (`aged`):
// any later write stamps a later time.
struct FileIdentity {
  // Longer than the tick of every clock that stamps the files of a volume.
  static constexpr std::chrono::seconds kAgedFor{1};

  dev_t device = 0;
  ino_t inode = 0;
  uint64_t size = 0;
  struct timespec modified = {0, 0};
  bool aged = false;  // not part of the comparison
  // When the check that saw it opened the file, or a look found it, among
  // the volume's opens and misses (FollowedFiles::Holding, Reached). Not
  // part of the comparison: two checks of one file end in any order, and
  // what the later open saw is what the file holds.
  uint64_t opened = 0;

  static FileIdentity Of(const struct stat& status);
  // The identity a check that opened the file at `opened` (the system's
  // real-time clock) saw, aged as that time tells.
  static FileIdentity Checked(const struct stat& status, const struct timespec& opened);
  bool operator==(const FileIdentity& other) const;
  // Whether it is known, and whether `status` is the same file, whatever
  // was written to it since.
  bool Known() const { return inode != 0; }
  bool SameFile(const struct stat& status) const;
};

// One followed file: a place in the tree, and what was checked there.
//
// A name stands for every file its readings may denote, so what a check or
// a miss tells is kept for the file it was about: the identities the checks
// reached (a check of another reading's file counts for that file only),
// and the place where a request or lookup found nothing.
struct FollowedFile {
  typedef std::chrono::steady_clock Clock;
  // The most identities kept of the files its checks reached.
  static constexpr size_t kCheckedIdentities = 8;

  DirectoryNode* directory = nullptr;
  std::string leaf;
  char separator = '\\';
  uint64_t generation = 0;  // the tree's when the file's name was last read off it
  size_t unopened = 0;      // requests on their way that open it where it is then
  uint64_t unopened_since = 0;  // the tree's uncertain stamp when the oldest of those was made
  size_t opened = 0;        // such requests a worker has opened and still holds
  uint64_t handed = 0;      // requests handed on for it, counted
  // What the checks reached since its last change, newest last.
  std::vector<FileIdentity> checked;
  // What the workers that hold its requests have opened, to check or name.
  std::vector<FileIdentity> in_hands;
  std::string path;                  // of its last request, for the log lines
  std::string missed_at;             // where a request or lookup last found nothing
  std::string missed_error;          // the failure of the lookup that did, until the file is known gone
  uint64_t missed_when = 0;          // the volume's count of opens and misses at that miss
  bool renamed = false;              // a listed rename has moved it since
  uint64_t size = 0;
  uint64_t listed_size = 0;  // listed with its last change: that of no other reading
  // What its requests were for: an empty file only is never scanned.
  enum class Requested : uint8_t { kNothing, kEmptyFile, kData };
  Requested requested = Requested::kNothing;
  std::string owner;    // whose the file a lookup found is (OwnedBy); empty until one told
  std::string missed_owner;  // whose the place a lookup missed it at is
  size_t holds = 0;     // requests on their way, and the listing's own hold
  bool gone = false;    // nothing was found at missed_at, nor there or where it is now since
  bool deleted = false;  // NSS listed its deletion, or its directory's before a merge moved it
  std::string deleted_at;  // where its own listed deletion was (PlaceDeleted)
  uint64_t mark_floor = 0;  // the tree's deletion marks up to this stamp are older than it
  uint64_t pass = 0;    // when its last hold ended: the passes begun then
  Clock::time_point since;
  std::list<FollowedFile>::iterator self;
  std::list<FollowedFile*>::iterator done;  // in m_done while holds == 0
  FollowedBound::Place kept;                // in m_bound while holds == 0
  uint64_t visit = 0;        // the last of TakeMoves' walks that met it
  bool forgotten = false;    // while that walk went on: it leaves the tree after it
  size_t move_at = 0;        // where that walk's moves hold it, if they do

};

class FollowedFiles : public std::enable_shared_from_this<FollowedFiles> {
 public:
  typedef FollowedFile::Clock Clock;

  // `volume_path`: the volume's directory, for the paths in log lines;
  // `volume_name`: the volume's name in them (by default the path's last
  // component).
  FollowedFiles(const std::string& volume_path, size_t limit, std::chrono::seconds lifetime,
                std::function<Clock::time_point()> clock = Clock::now,
                const std::string& volume_name = std::string());
  // Writes the lookup failures still waiting for their files to be known
  // gone (MissedByLookup).
  ~FollowedFiles();
  FollowedFiles(const FollowedFiles&) = delete;
  FollowedFiles& operator=(const FollowedFiles&) = delete;

  // A pass begins.
  void BeginPass();

  // The events of a listing, in the order listed. A change of the file
  // `name`: the file, with a hold that Release gives back.
  FollowedFile* Listed(const std::string& name);
  // `source_gone`: nothing stands at the first reading of `from` any more
  // (DirectoryTree::Rename).
  void Renamed(const std::string& from, const std::string& to, bool source_gone = true);
  // The same, with `gone` asked for each directory a node left behind may
  // have kept (at most DirectoryTree::kRenamedNodes; one lstat each,
  // without m_mutex, before the rename).
  void Renamed(const std::string& from, const std::string& to, const DirectoryTree::GoneAt& gone);
  // Whether a followed file or (`directory`) directory has the name `name`:
  // for a file, through the nodes left behind too.
  bool Follows(const std::string& name, bool directory);
  // Whether the followed files named `name`, a file's name, are all named
  // by its first reading alone (DirectoryTree::ReadsOneWay): a deletion
  // listed under a name of one reading was then theirs.
  bool ReadOneWay(const std::string& name) const;
  // The deletion of the file or (`directory`) the directory `name`. A file
  // below the directory by a name read otherwise may lie in another
  // directory (a backslash a character of a name), and a file of that name
  // may stand at other places too (where renames read otherwise left nodes
  // behind): `stands`, when given, is asked, without m_mutex, whether
  // something stands at one of those names, and where it does the deletion
  // does not count for the file. A file's name reaches files through the
  // nodes left behind too (`reached_otherwise`): the deletion counts for
  // such a file only where `stands` is given.
  typedef std::function<bool(const std::string& name, bool reached_otherwise)> StandsAt;
  void Deleted(const std::string& name, bool directory, const StandsAt& stands = nullptr);

  // A change of `file`, listed as `listed` with `size` bytes: the NSS names
  // to check now, `listed` and where renames have put it since. Whatever a
  // check saw of the file before, its content is new, and its size this one:
  // what the checks had reached goes to `seen`, when given, with what the
  // workers hold (the stop, which only names, asks whether the file is still
  // one of them).
  struct Seen {
    std::vector<FileIdentity> checked;
    std::vector<FileIdentity> in_hands;
    // A rename listed since surely took the file from `listed`: no name the
    // tree gives it leads there any more.
    bool moved_away = false;
  };
  std::vector<std::string> NamesToCheck(FollowedFile* file, const std::string& listed, uint64_t size,
                                        Seen* seen = nullptr);
  // Whether a listed deletion, of the file or of a directory above it, has
  // made `file` known gone.
  bool IsDeleted(FollowedFile* file);
  // The origin of a request for `file` at `path`, with a hold of its own
  // that ends when the origin goes. A request at the path where the file
  // is now (its name's first reading) moves with the file until a worker
  // opens it, as far as the renames listed meanwhile surely moved it (not
  // one whose name may have denoted another directory: the request then
  // stays where that rename found the file, and the follow-up looks at the
  // new place); one
  // at another reading stays at its path.
  // `size_listed`: `size` was listed for the name the path is a reading of
  // (RequestOrigin::SizeIsListed); `found`: the file its lookup found at
  // the path, what a request that moves with the file opens elsewhere.
  std::shared_ptr<RequestOrigin> Origin(FollowedFile* file, const std::string& path, uint64_t size,
                                        bool size_listed = true, const FileIdentity& found = FileIdentity());
  // Nothing was found at `path` for `file`: it stays missed until a request
  // is handed on or a check reaches a file there, or where it is now.
  void Gone(FollowedFile* file, const std::string& path, uint64_t size);
  // A worker's action for `file` at `path` was refused: a rename took the
  // file away. While the files are followed, the file is missed there as
  // Gone says, the worker lets go of it (`opened`: the request counted as
  // opened; `held`: what it held), and the result is true. False once the
  // following has ended: the worker names the file (NamedByWorker).
  bool TakeBackMoved(FollowedFile* file, const std::string& path, uint64_t size, bool opened,
                     const FileIdentity* held);
  // A worker named the file `identity` names, once the following had ended,
  // where it stands: nobody else names it as it stands (HeldAs).
  void NamedByWorker(const FileIdentity& identity);
  // The stop has listed its last renames (or the volume goes): nothing
  // follows a file up any more, and a worker names what it can no longer
  // check where the renames may have put it (LastPlaces).
  void EndFollowing();
  bool Following() const;
  // Whether the renames listed so far put `file`, not known deleted,
  // somewhere else than `path`.
  bool MovedAwayFrom(FollowedFile* file, const std::string& path);
  // The modifier lookup found nothing at `path` for `file` and failed with
  // `error`. The file is missed there, counted against `owner` unless a
  // lookup named its owner. Where its deletion was listed at `path` (its
  // own, or that of a directory above it that left it there), the failure
  // of a lookup for a listed change stands (kFailsNow); a file whose
  // deletion was listed elsewhere was gone before a rename moved its place,
  // and the miss is no failure (kQuiet), nor is a `follow_up`'s.
  // Otherwise the failure is written only once the file is known gone
  // (kWaits): when a pass that lists all that came before finds no rename
  // that moved it, or the volume goes.
  enum class LookupMiss { kFailsNow, kQuiet, kWaits };
  LookupMiss MissedByLookup(FollowedFile* file, const std::string& path, uint64_t size, const std::string& owner,
                            const std::string& error, bool follow_up = false);
  // A lookup made for a check of `file` (under a hold of the caller's)
  // found it to be `owner`'s: a name that tells one user from another.
  void OwnedBy(FollowedFile* file, const std::string& owner);
  // A check reached the file `identity` names at `path` for `file`: it
  // counts for that file alone, wherever a rename puts it unchanged.
  // `opened`: when its worker opened it (Holding's count), for a check
  // opened before a later miss, which then still stands; a look now by
  // default.
  static constexpr uint64_t kOpenedNow = UINT64_MAX;
  void Reached(FollowedFile* file, const FileIdentity& identity, const std::string& path,
               uint64_t opened = kOpenedNow);
  // Whether a check of `file` (when given), or one of the latest checks of
  // any file (as many as the bound's limit), reached what stands at `path`
  // as it is now, an aged identity, or a worker holds it so (HeldAs: that
  // worker checks it or names it); one lstat when any check reached one or
  // a worker holds one. CheckedAs: whether a check reached the file
  // `identity` stands for, which the caller found.
  bool CheckedAsItStands(FollowedFile* file, const std::string& path);
  bool CheckedAs(FollowedFile* file, const FileIdentity& identity);
  // A worker holds the file `identity` names for a request of `file`, until
  // LetGo (or the request's Release): the count of the volume's opens and
  // misses at that moment, for Reached.
  uint64_t Holding(FollowedFile* file, const FileIdentity& identity);
  void LetGo(FollowedFile* file, const FileIdentity& identity);
  // Whether a worker holds the very file `identity` names, for a request of
  // any file (whichever name led the worker there), or named it once the
  // following had ended (NamedByWorker). Where one holds it, `path`, where
  // the caller found it, is noted for that worker to name it there
  // (LastPlaces::NoteStanding).
  bool HeldAs(const FileIdentity& identity, const std::string& path);
  // The path where `file` is now (the first reading of its current name)
  // for a request made at the uncertain stamp `since`, or, where a rename
  // listed since may not have moved the file, where it was before that
  // rename; `fallback` (the request's own path) when that name leaves the
  // volume or is not kept. `opening`: a request that
  // moved with the file is opened there now.
  std::string PathNow(FollowedFile* file, const std::string& fallback, bool opening, uint64_t since);
  // Ends a hold on `file`; `unopened`: the hold of a request that moved
  // with the file and was dropped before a worker opened it; `opened`: one
  // a worker opened; `held`: the file such a worker held (Holding).
  void Release(FollowedFile* file, bool unopened = false, bool opened = false,
               const FileIdentity* held = nullptr);
  // A request for `file` whose worker found nothing where it opened it:
  // kept, moving with the file again, until a pass that begins later has
  // listed the renames made meanwhile (TakeMissed). `since`: the tree's
  // uncertain stamp, and `handed`: the file's count of requests handed on,
  // when the request was made; `moves`: the request moves with the file
  // (else it is queued again at its own path).
  void KeepMissed(FollowedFile* file, const request_t& request, uint64_t since, uint64_t handed, bool moves);
  // A request for `file` that moved with it holds another file where it was
  // opened than the one its lookup found: the file is missed there, and the
  // request is kept as KeepMissed keeps it, to be dropped when TakeMissed
  // looks for the file at its other places.
  void KeepAnother(FollowedFile* file, const request_t& request, uint64_t since, uint64_t handed);
  // The requests kept since before the pass in hand began (`all`: every
  // one, for the stop's last pass), to be queued again where their files
  // are now. A request that would be opened again where it was missed is
  // left out when another request was handed on for its file since it was
  // made: the file was found elsewhere, and the miss is no fault; so is one
  // that held another file (TakeBackAnother), whose file is looked for at
  // its other places and, with a lookup of its own, where that other file
  // stands.
  // `elsewhere` (when given) gets, for each request taken whose file the
  // tree names elsewhere too, a Move with every name of it: a request that
  // may not have moved with a rename missed one of the places its file may
  // be, and the others are looked at as a rename's.
  struct Move;
  std::vector<request_t> TakeMissed(bool all, std::vector<Move>* elsewhere = nullptr);
  // Whether a request that moved with `file` is in a worker's hands: what
  // it finds tells what a rename's follow-up would look for.
  bool Opened(FollowedFile* file) const;
  // The path where a request on its way will open `file` (the first
  // reading of its current name); empty when none surely moves with it.
  std::string OpenedByRequest(FollowedFile* file);

  // After a pass's listings: each file that renames have moved, with its
  // names now (every name the tree gives it, for a file missed where it was
  // looked for: it may have stayed where a node left behind is), its size,
  // and a hold that the caller gives back with Release. What its checks
  // reached is left to Refresh, which the caller asks right before it looks
  // (a worker may reach the file meanwhile). The walk takes in every
  // followed file below each directory renamed, which may be a great many:
  // the workers that wait for m_mutex have it between its steps.
  struct Move {
    FollowedFile* file = nullptr;
    std::vector<std::string> names;
    uint64_t size = 0;
    std::vector<FileIdentity> checked;
    std::vector<FileIdentity> in_hands;
    // Nothing waits for it and nothing missed it: its checks counted.
    bool settled = false;
    // Where a request queued again for it opens (TakeMissed); empty for a
    // rename's move, whose caller asks OpenedByRequest.
    std::string covered;
    // Where a worker missed it (TakeMissed): no name that leads there is
    // looked at again.
    std::string missed_at;
  };
  std::vector<Move> TakeMoves();
  // The most names of a file that are looked at. A user's renames of names
  // read otherwise may give it more, through ways round: the names left
  // out are those through the most nodes left behind, and a WARN line
  // names the file.
  static constexpr size_t kPlacesOfAFile = 128;
  // What `move` says of its file's checks (`checked`, `settled`), as they
  // stand now: a move held back while a worker had the file learns what that
  // worker found.
  void Refresh(Move* move);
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
  // Under m_mutex: the first reading of that name on the volume, or
  // `fallback` when it leaves the volume.
  std::string PathOf(const FollowedFile& file, const std::string& fallback) const;
  // Under m_mutex: where the listed deletion of the name `deleted` left
  // `file` (empty: at no place a lookup of it asks for).
  std::string PlaceDeleted(const FollowedFile& file, const NssName& deleted) const;
  // Under m_mutex: where `file` lies had none of the renames that moved it
  // uncertainly since `since` taken it; `fallback` when that is not kept.
  std::string PathBefore(const FollowedFile& file, uint64_t since, const std::string& fallback);
  // Under m_mutex: where a request of `file` made at the uncertain stamp
  // `since` opens it: its current place, or PathBefore's.
  std::string PathAt(const FollowedFile& file, uint64_t since, const std::string& fallback);
  // The first reading of the NSS name `name` on the volume, or `fallback`
  // when it leaves the volume.
  std::string FirstReading(const std::string& name, const std::string& fallback) const;
  // Under m_mutex: the files below `node` (in it or below its children),
  // not deleted yet, whose current names read otherwise, with those names.
  std::vector<std::pair<FollowedFile*, std::string>> ReadOtherwiseBelow(const DirectoryNode* node);
  // Under m_mutex: whether the deletion of `file` was listed and its name
  // reads one way: nothing of it is left to look for where renames put it.
  // A name read otherwise may have been deleted at another reading (another
  // directory's, or a file a rename not listed yet took away before the
  // deletion was looked at): it is looked for all the same, and a miss there
  // is no failure.
  bool GoneForSure(const FollowedFile& file);
  // Under m_mutex: whether a listed rename has moved `file` away from where
  // it was last missed, or its own deletion was listed at another place
  // (it was gone from there before), which its miss then does not make a
  // failure.
  bool MissExplained(const FollowedFile& file) const;
  // Under m_mutex: a check reached `identity`; kept among the latest checks
  // when it is aged.
  void NoteAged(const FileIdentity& identity);
  // Under m_mutex: the names the tree gives `file`, at most
  // kPlacesOfAFile, and into `lines` the WARN line of a file that has more.
  std::vector<std::string> Names(const FollowedFile& file, std::vector<Line>* lines);
  // Under m_mutex: adds to `move` the other names the tree gives its file,
  // but not those whose first reading is where the file was missed (its
  // own mark, or the move's).
  void AddOtherNames(Move* move, std::vector<Line>* lines);
  // Refresh with m_mutex held.
  void Refresh(Move* move, const std::lock_guard<base::HandOffMutex>& held);
  // Under m_mutex: whether the requests of `file` that move with it and
  // were made at the uncertain stamp `since` still move with it.
  bool MovesSurely(const FollowedFile& file, uint64_t since);
  // Under m_mutex: a request that moves with `file`, made at the uncertain
  // stamp `since`, which a worker had opened, is on its way again.
  void Unopen(FollowedFile* file, uint64_t since);
  // Under m_mutex: nothing was found for `file` at `path`; the miss is
  // counted among the opens and misses, for Reached.
  void Miss(FollowedFile* file, const std::string& path);
  // Under m_mutex: a worker found nothing at `path` for `file`, or a rename
  // took it from there, `size` bytes (Gone).
  void MissedByWorker(FollowedFile* file, const std::string& path, uint64_t size);
  // Under m_mutex: where the renames listed put `file` (`fallback` for a
  // file known deleted, or a name that leaves the volume).
  std::string LastPath(const FollowedFile& file, const std::string& fallback);
  // Under m_mutex: EndFollowing.
  void EndFollowing(const std::lock_guard<base::HandOffMutex>& held);
  // Under m_mutex: into m_last_places, `file`'s names, its current one
  // first.
  void NoteLastPlaces(const FollowedFile& file);
  // Under m_mutex: LetGo.
  void LetGoOf(FollowedFile* file, const FileIdentity& identity);
  // Under m_mutex: adds a hold; a file without one leaves m_done.
  void Hold(FollowedFile* file);
  // Under m_mutex: a file whose last hold has ended joins m_done and the
  // bound; Unkeep takes it out of both.
  void Keep(FollowedFile* file);
  void Unkeep(FollowedFile* file);
  // Under m_mutex: drops files until the bound holds them all.
  void Bound(std::vector<Line>* lines);
  // Why a file is forgotten: nothing to say; nothing more is to be known of
  // it (at DEBUG, or at WARN after a long wait); or the bound pushed it out.
  enum class Ending { kQuietly, kKnownGone, kKnownGoneWarn, kPushedOut };
  // Under m_mutex: takes `file` out of the tree and frees it, with the
  // lines that say why when it deserves them (`reason`); while TakeMoves
  // walks the tree, only once the walk is over.
  void Forget(FollowedFile* file, const std::string& reason, Ending ending, std::vector<Line>* lines);
  // Under m_mutex: for a file the bound pushes out, whose line names the
  // places `named`, the text that names its other places (at most
  // kOtherPlacesNamed), if any.
  static constexpr size_t kOtherPlacesNamed = 8;
  std::string OtherPlaces(const FollowedFile& file, const std::vector<std::string>& named,
                          std::vector<Line>* lines);
  // The line that names a file not found at `missed`, where it is `now`.
  static std::string NotFoundLine(const std::string& now, const std::string& missed, uint64_t size,
                                  const std::string& reason);
  // Under m_mutex, with no walk going on: takes `file` out of the tree and
  // frees it.
  void Drop(FollowedFile* file);
  // Under m_mutex: the tree may change its shape again; the files forgotten
  // while it could not leave it.
  void EndWalk();
  // With m_mutex held by `lock`: runs `ask` (questions to the volume) with
  // m_mutex let go and the tree kept in its shape meanwhile; the caller
  // ends the walk (EndWalk) once done with the tree.
  void LetGoWhile(std::unique_lock<base::HandOffMutex>* lock, const std::function<void()>& ask);
  // The steps of TakeMoves' walk (DirectoryTree::Steps) between which it
  // lets the workers in.
  static constexpr uint64_t kWalkSteps = 256;
  static void Write(const std::vector<Line>& lines);

  const std::string m_volume_path;
  const std::string m_volume_name;
  const std::chrono::seconds m_lifetime;
  const std::function<Clock::time_point()> m_clock;
  mutable base::HandOffMutex m_mutex;
  bool m_following = true;          // under m_mutex
  // Filled once the following ends: outlives the volume in the origins.
  const std::shared_ptr<LastPlaces> m_last_places = std::make_shared<LastPlaces>(m_volume_path);
  DirectoryTree m_tree;             // under m_mutex
  std::list<FollowedFile> m_files;  // under m_mutex
  std::list<FollowedFile*> m_done;  // under m_mutex: without hold, oldest first
  FollowedBound m_bound;            // under m_mutex: the files of m_done once more
  uint64_t m_passes = 0;            // under m_mutex
  // Under m_mutex: the requests KeepMissed keeps, oldest first.
  struct Missed {
    request_t request;
    FollowedFile* file;
    uint64_t pass;    // the passes begun when it was kept
    uint64_t since;   // the tree's uncertain stamp when it was made
    uint64_t handed;  // the file's count of requests handed on when it was made
    bool moves;       // it moves with the file
    bool another;     // it held another file than its own (TakeBackAnother)
  };
  std::vector<Missed> m_missed;
  // Under m_mutex: what the workers hold, of every file (as many as they),
  // and what they named once the following had ended (as many as held
  // then).
  std::vector<FileIdentity> m_in_hands;
  std::vector<FileIdentity> m_named_by_workers;
  uint64_t m_visits = 0;            // under m_mutex
  // Under m_mutex: the opens of followed files by workers and their misses,
  // counted in the order they come, which tells whether a check was opened
  // before a miss.
  uint64_t m_opens_and_misses = 0;
  // Under m_mutex: the aged identities the latest checks reached, by inode,
  // each with its place in the order they came (oldest first).
  struct AgedCheck {
    FileIdentity identity;
    uint64_t order;
  };
  std::unordered_map<ino_t, AgedCheck> m_aged;
  std::deque<std::pair<ino_t, uint64_t>> m_aged_order;
  // The places passed over in m_aged_order that wait to be cleared at once.
  static constexpr size_t kAgedOrderSlack = 64;
  uint64_t m_aged_count = 0;
  // Under m_mutex: the tree keeps its shape while m_mutex is let go
  // (TakeMoves' walk, a rename's looks at the volume), and the files
  // forgotten meanwhile, to be taken out of it after.
  bool m_walking = false;
  std::vector<FollowedFile*> m_forgotten;
};

class ListedFile : public RequestOrigin {
 public:
  // Takes over a hold on `file`; `moves`: the request moves with the file
  // until a worker opens it. `followed` is held weakly: a request may
  // outlive a volume that left the configuration, and its file is then
  // nobody's to follow.
  // `since`: the tree's uncertain stamp, and `handed`: the file's count of
  // requests handed on, when the request was made.
  // `made_at`: the request's path when it was made, and `found`: the file
  // its lookup found there (not Known when none was). `last_places`: where
  // the volume's files were when its following ended.
  ListedFile(std::weak_ptr<FollowedFiles> followed, std::shared_ptr<const LastPlaces> last_places,
             FollowedFile* file, bool moves, uint64_t since, uint64_t handed, bool size_listed,
             std::string made_at, const FileIdentity& found);
  ~ListedFile() override;
  ListedFile(const ListedFile&) = delete;
  ListedFile& operator=(const ListedFile&) = delete;

  std::string CurrentPath(const CheckRequest& request) const override;
  std::string PlaceMovedTo(const CheckRequest& request) const override;
  std::string PathToOpen(const CheckRequest& request) override;
  bool TakeBackMissed(const request_t& request) override;
  bool TakeBackAnother(const request_t& request) override;
  void FileOpened(const request_t& request) override;
  void FileGone(const request_t& request) override;
  std::string TakeBackMoved(const request_t& request) override;
  bool Follows() const override;
  void FileChecked(const request_t& request) override;
  bool CheckedAsItStands(const std::string& path) const override;
  // False too once the request was taken back: it is queued again where
  // its file went.
  bool SizeIsListed() const override { return m_size_listed && !m_taken_back; }
  const void* FollowedKey() const override { return m_file; }
  bool LookedAfter(const RequestOrigin& other) const override;

 private:
  const std::weak_ptr<FollowedFiles> m_followed;
  const std::shared_ptr<const LastPlaces> m_last_places;
  FollowedFile* const m_file;
  const bool m_moves;
  const uint64_t m_since;
  const uint64_t m_handed;
  const bool m_size_listed;
  const std::string m_made_at;
  const FileIdentity m_found;
  std::atomic<bool> m_opened{false};
  std::atomic<bool> m_taken_back{false};
  // Where the request was last missed and taken back, and the file held
  // for its scan (while `m_holding`): only the worker that holds the request
  // touches them, and the destructor.
  std::string m_missed_at;
  FileIdentity m_held;
  bool m_holding = false;
  bool m_let_go = false;  // its worker let go of it (TakeBackMoved)
  struct timespec m_opened_at = {0, 0};  // when the worker opened it
  uint64_t m_opened_when = FollowedFiles::kOpenedNow;  // Holding's count then
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_FOLLOWED_FILES_H_
