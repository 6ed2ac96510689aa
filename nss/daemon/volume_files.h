// VolumeFiles: from the file events listed on one volume to the files to
// check, wherever the volume's directory renames have moved them.
//
// A listing comes in two steps: all its elements at once (BeginListing),
// whose directory renames and deletions move and mark the volume's followed
// files (FollowedFiles) in the order listed, each change making or finding
// its followed file; then each change as the volume handles it (Check). A
// change is checked under the name it was listed with and, when a rename
// listed after it has moved it, under its new name as well: every reading of
// these names that exists (NameReadings) gets its own modifier lookup and
// goes to the file handler with its origin (ListedFile); the user the
// lookup names (or, where it names nobody, the owner's uid) tells the bound
// of followed files whose a file with data is. After each pass (FollowUp)
// the followed files that a rename has moved are checked where they are now,
// but at the first reading of a file whose request still waits (the worker
// opens it there), and not at all for those whose last check reached the
// very file that stands there now, unchanged (one lstat each).
//
// What a listing costs does not grow with its renames: a rename moves one
// node of the volume's DirectoryTree, and a file's name is read off the tree
// once; a listing without a rename reads no name off it at all.
//
// Thread-safety: requires external synchronization (the collector thread);
// the FollowedFiles it holds is shared with the workers through the
// requests' origins, and is safe for concurrent use.
#ifndef QUVEX_NSS_DAEMON_VOLUME_FILES_H_
#define QUVEX_NSS_DAEMON_VOLUME_FILES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <rapidxml/rapidxml.hpp>

#include "nss/daemon/followed_files.h"
#include "nss/daemon/listed_deletions.h"
#include "nss/daemon/name_readings.h"
#include "nss/daemon/released_directories.h"
#include "nss/daemon/stop_naming.h"
#include "nss/policy/request_origin.h"

namespace quvex {
namespace nss {

class VolumeFiles {
 public:
  // (full path of the file, size in bytes, modifier's short name, origin).
  typedef boost::function<void(const std::string&, uint64_t, const std::string&,
                               const std::shared_ptr<RequestOrigin>&)>
      FileHandler;

  // The modifier lookup of a file to check (full path): the user's short
  // name, or FileGoneError when nothing stands there.
  typedef std::function<std::string(const std::string&)> ModifierLookup;

  // The most followed files kept once their requests have ended.
  static constexpr size_t kFollowedFiles = 100000;
  // How long such a file is kept at most while passes fail.
  static constexpr std::chrono::seconds kFollowedFileLifetime{300};

  // `volume_path`: the volume's directory (mount directory + name);
  // `followed_limit`: the most followed files kept (tests make it small).
  // `volume_name`: its name in log lines (by default the path's last
  // component); `lookup`: GetModifierNameForCheck unless a test, which has
  // no NSS to ask, gives its own.
  explicit VolumeFiles(const std::string& volume_path, size_t followed_limit = kFollowedFiles,
                       const std::string& volume_name = std::string(),
                       ModifierLookup lookup = ModifierLookup());
  ~VolumeFiles();

  // A pass of the volume begins.
  void BeginPass();
  // A listing's "listFileEvents" element: its renames and deletions, in
  // order, and a followed file for each change. A deletion asks the volume
  // whether anything stands at its name's first reading, unless it is of a
  // file whose name has that reading alone: one read of each directory that
  // holds several such names (ListedDeletions). `stopping`, when given,
  // tells that a stop has come: the looks then share the stop's time for
  // its questions (SetStopNaming), as they do while naming only.
  void BeginListing(const rapidxml::xml_node<>* events,
                    const std::function<bool()>& stopping = std::function<bool()>());
  // The listing's element `file`, which ReadFileEvent took as a change of
  // `name`, `size` bytes: each existing reading of the name, and of where
  // the renames listed since have put it, goes to `handler` after its
  // modifier lookup (GetModifierNameForCheck). Every reading has its turn;
  // the first failure is thrown afterwards (the readings' own error, a
  // lookup's, the handler's).
  void Check(const rapidxml::xml_node<>* file, const std::string& name, uint64_t size,
             const FileHandler& handler);
  // The listing has been handled.
  void EndListing();

  // While on, the files go to the handler with an empty modifier, without a
  // lookup and without an origin: the stop's last pass only names them,
  // where they were listed and where the renames listed since put them.
  // A name's other readings are searched while the stop's time lasts
  // (SetStopNaming); after that the name goes at its first reading, as
  // listed, with no system call, and the stop's naming counts it as
  // unsearched.
  void SetNamingOnly(bool on) { m_naming_only = on; }
  // Names, each once, the followed files that the stop had no time left to
  // look for when their changes came (a listing cut short by the stop), where
  // the renames listed by now, the stop's last pass's too, have put them: a
  // rename listed after the change would otherwise leave the name at a place
  // the file has left, and the follow-up of that rename name it again.
  void NameWhereTheyAreNow(const FileHandler& handler);
  // The time of the stop's questions, which the searches of the readings
  // share while naming only; without it they are not bounded.
  void SetStopNaming(std::shared_ptr<StopNaming> naming) { m_stop_naming = std::move(naming); }

  // The most files checked below a directory renamed out of the paths the
  // daemon does not scan.
  static constexpr size_t kReleasedFiles = 10000;
  // The most time a follow-up spends on those files (a lookup each): the
  // rest waits for the next pass, and the files listed meanwhile with it.
  static constexpr std::chrono::seconds kReleasedTime{1};
  // Whether the daemon does not scan the file at a full path (ExcludedPaths,
  // IncludedPaths). A file changed there was skipped, never checked: a
  // directory renamed from such a path to one that is scanned has every
  // file below it checked where the renames listed by then have put it,
  // from the follow-up on, as a change listed there (ReleasedDirectories),
  // but not one that is under such a path again.
  void SetExclusion(std::function<bool(const std::string& path)> excluded) {
    m_excluded = std::move(excluded);
  }

  // After the pass (`listed_all`: it listed every closed epoch): the
  // followed files that renames have put under new names are checked there;
  // failures go to `report`, one call each. Then the files done with are
  // forgotten. `halted` is asked before each file: once it is true, the
  // files not checked yet wait, held, for the next follow-up, which checks
  // them first. The files renames brought out of the paths not scanned
  // are checked after them, for kReleasedTime at most.
  void FollowUp(bool listed_all, const FileHandler& handler,
                const std::function<void(const std::exception&)>& report,
                const std::function<bool()>& halted);

  // The volume's followed files (for tests).
  const FollowedFiles& Followed() const { return *m_followed; }

 private:
  // How a follow-up looks at a moved file's names: not at `covered`, which
  // a request on its way opens; and, at each other reading, not at the very
  // files in `checked` or `in_hands` (a worker holds them), the others with
  // the size they have. The stop's naming of a listed change compares with
  // what was seen of the file before it (`seen`).
  struct Following {
    std::string covered;
    const std::vector<FileIdentity>* checked = nullptr;
    const std::vector<FileIdentity>* in_hands = nullptr;
    const FollowedFiles::Seen* seen = nullptr;
  };
  // Checks every existing reading of `names` (each file once), as
  // `following` says, for `followed` when it is not null. A lookup that
  // finds a followed file gone fails only once the file is known gone.
  void CheckNames(FollowedFile* followed, const std::vector<std::string>& names, uint64_t size,
                  const FileHandler& handler, const Following& following);
  // Checks `move`'s names as a follow-up does, but not at `covered`, where
  // a request on its way opens the file; a failure goes to `report`.
  void Follow(FollowedFiles::Move* move, const std::string& covered, const FileHandler& handler,
              const std::function<void(const std::exception&)>& report);
  // When `files` (the readings of `name`) leave out its first reading,
  // nothing stood there: `followed` was missed there.
  void NoteFirstReadingMissed(FollowedFile* followed, const std::string& name,
                              const std::vector<NameReadings::File>& files, uint64_t size);
  // What a follow-up finds at `file`'s path (one lstat): one of `checked`,
  // unchanged (found there, for `followed`); one of `in_hands` (a worker
  // checks or names it); nothing, where a check has reached the file before
  // (it went since: nothing to check) or where the stop only names; or a
  // file to check, whose size is then the one it has.
  enum class Look { kToCheck, kCheckedThere, kInHands, kNothingThere };
  Look OnDisk(FollowedFile* followed, const std::vector<FileIdentity>& checked,
              const std::vector<FileIdentity>& in_hands, NameReadings::File* file);
  // Whose place a file missed at `path` takes in the bound of followed files.
  std::string MissedOwner(const std::string& path) const;
  // Whether nothing stands at the first reading of `name` (a name that
  // leaves the volume has nothing on it) for the event at `at` in the
  // listing: false where a rename listed after it took the place away.
  bool NothingAt(const std::string& name, size_t at) const;
  // Whether a rename listed after the event at `at` took the place `path`
  // away (the directory there, or one above it): what stands there now
  // tells nothing of that event.
  bool TakenAwayLater(const std::string& path, size_t at) const;
  // Gathers the first readings that the listing `events` may ask
  // DeletionCounts about, and reads their directories while `time_left`.
  void LookAtDeletions(const rapidxml::xml_node<>* events, const std::function<bool()>& time_left);
  // Whether the deletion of `name` (a `directory`'s), the event at `at`,
  // counts for the followed file or directory of that name (following.md).
  bool DeletionCounts(const std::string& name, bool directory, size_t at, const std::function<bool()>& time_left);
  // The name `name`, of the event at `at`, where the renames listed after
  // it put it: each rename of a directory whose name leads to it (whatever
  // the separators), in the order listed.
  std::string NameAfterLaterRenames(std::string name, size_t at) const;
  // Whether something may stand at the other place `name` of a followed
  // file whose deletion, the event at `at`, counts (FollowedFiles::Deleted):
  // at its first reading, unless it lies `below_deleted` (a directory
  // deleted), or, for a file the deletion `reached_otherwise`, where a
  // rename listed after `at` took that place away; or at another reading,
  // within the listing's looks.
  bool MayStandElsewhere(const std::string& name, bool below_deleted, bool reached_otherwise, size_t at,
                         const std::function<bool()>& time_left);
  // Whether a reading of `name` besides its first may hold a file: one
  // does, or it could not be asked (no time left; `charged`: the search
  // takes one of the listing's looks, and none is left).
  bool AnotherReadingMayStand(const std::string& name, bool charged, const std::function<bool()>& time_left);
  // Notes where the listing `events` renames each directory (its first
  // reading) for NothingAt, and each rename for NameAfterLaterRenames.
  void NoteRenamedDirectories(const rapidxml::xml_node<>* events);
  // The listing's rename of the directory `from` to `to`, the event at
  // `at`, for the directories renamed out of the paths the daemon does not
  // scan.
  void NoteReleased(const std::string& from, const std::string& to, size_t at);
  // Checks (or, at the stop, names) the files below the directories renamed
  // out of the paths the daemon does not scan, until `halted` or the time
  // of the pass is up (at the stop, the stop's time to read directories).
  void CheckReleased(bool listed_all, const FileHandler& handler,
                     const std::function<void(const std::exception&)>& report,
                     const std::function<bool()>& halted);
  // Checks `file` as a change listed with its name and size: followed, so
  // that a lookup or a worker that misses it where a rename not listed yet
  // took it fails only once it is known gone.
  void CheckReleasedFile(const ReleasedDirectories::File& file, const FileHandler& handler,
                         const std::function<void(const std::exception&)>& report);
  // Ends the listing's hold on the changes not handled yet.
  void ReleaseListed();

  const std::string m_volume_path;
  const ModifierLookup m_lookup;
  std::shared_ptr<FollowedFiles> m_followed;
  NameReadings m_readings;
  bool m_naming_only = false;
  std::function<bool(const std::string& path)> m_excluded;
  // What is left to walk below the directories renamed out of those paths.
  ReleasedDirectories m_released;
  // The first reading of each directory the listing in hand renames, and
  // the last event that renames it.
  std::unordered_map<std::string, size_t> m_renamed_at;
  // The listing's renames, in the order listed.
  struct ListedRename {
    size_t at;
    std::string from;
    std::string to;
  };
  std::vector<ListedRename> m_renames;
  // What stands at the first readings of the names it deletes.
  ListedDeletions m_deletions;
  std::shared_ptr<StopNaming> m_stop_naming;
  // The listing being handled: each change and its followed file (null once
  // handled), in the order listed, and the next one to be handled.
  std::vector<std::pair<const rapidxml::xml_node<>*, FollowedFile*>> m_listed;
  // The files named only once the stop's last pass is over, each held, with
  // the size listed and its path as listed.
  struct NamedLater {
    FollowedFile* file;
    uint64_t size;
    std::string listed_path;
  };
  std::vector<NamedLater> m_named_later;
  size_t m_next_listed = 0;
  // What a halted follow-up left, oldest first.
  std::deque<FollowedFiles::Move> m_moves;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_VOLUME_FILES_H_
