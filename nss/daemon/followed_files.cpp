// FollowedFiles: the followed files of a volume, their holds, their moves
// and when they are forgotten.
#include "nss/daemon/followed_files.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "base/qx_log.h"
#include "nss/daemon/file_events.h"
#include "nss/daemon/nss_name.h"
#include "nss/policy/scanned_file.h"

namespace quvex {
namespace nss {

namespace {

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A move of `file` that looks at `name` first; `covered`: where a request
// queued again for it opens.
FollowedFiles::Move MoveOf(FollowedFile* file, std::string name, std::string covered) {
  FollowedFiles::Move move;
  move.file = file;
  move.names.push_back(std::move(name));
  move.size = file->listed_size;
  move.covered = std::move(covered);
  return move;
}

}  // namespace

FileIdentity FileIdentity::Of(const struct stat& status) {
  FileIdentity identity;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  identity.size = static_cast<uint64_t>(status.st_size);
  identity.modified = status.st_mtim;
  return identity;
}

constexpr std::chrono::seconds FileIdentity::kAgedFor;

FileIdentity FileIdentity::Checked(const struct stat& status, const struct timespec& opened) {
  FileIdentity identity = Of(status);
  const auto since = [](const struct timespec& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  };
  identity.aged = opened.tv_sec != 0 && since(status.st_mtim) + kAgedFor < since(opened);
  return identity;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

bool FileIdentity::SameFile(const struct stat& status) const {
  return device == status.st_dev && inode == status.st_ino;
}

constexpr size_t FollowedFile::kCheckedIdentities;
constexpr size_t FollowedFiles::kOtherPlacesNamed;
constexpr uint64_t FollowedFiles::kOpenedNow;
constexpr size_t FollowedFiles::kAgedOrderSlack;

FollowedFiles::FollowedFiles(const std::string& volume_path, size_t limit,
                             std::chrono::seconds lifetime, std::function<Clock::time_point()> clock,
                             const std::string& volume_name)
    : m_volume_path(volume_path),
      m_volume_name(volume_name.empty() ? volume_path.substr(volume_path.find_last_of('/') + 1)
                                        : volume_name),
      m_lifetime(lifetime),
      m_clock(std::move(clock)),
      m_bound(limit) {}

FollowedFiles::~FollowedFiles() {
  // The volume goes (a stop, or it left the configuration): a lookup that
  // missed a file and that no listed rename has explained fails now.
  std::vector<Line> lines;
  {
    std::lock_guard<base::HandOffMutex> lock(m_mutex);
    EndFollowing(lock);
    for (FollowedFile& file : m_files) {
      if (file.gone && !MissExplained(file) && !file.missed_error.empty() && base::Log.IsErrorEnabled()) {
        lines.push_back(Line{base::kLogError, "Error in processing some file on " + m_volume_name +
                                                  " volume: " + file.missed_error});
      }
    }
    // A request a worker handed back after the stop's last pass took the
    // kept ones (or while the volume left the configuration) is not queued
    // again: it is named where the renames listed put its file.
    if (base::Log.IsWarnEnabled()) {
      for (const Missed& missed : m_missed) {
        const std::string& at = missed.request->m_filename;
        lines.push_back(Line{base::kLogWarn, NotFoundLine(LastPath(*missed.file, at), at, missed.request->m_size,
                                                          "its volume is not followed any more")});
      }
    }
  }
  Write(lines);
}

void FollowedFiles::BeginPass() {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  ++m_passes;
}

FollowedFile* FollowedFiles::Listed(const std::string& name) {
  const NssName split(name);
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  DirectoryNode* directory = m_tree.Directory(split);
  const auto same = directory->files.find(split.leaf);
  if (same != directory->files.end()) {
    // The file at that place already followed: a later change of it.
    FollowedFile* file = same->second;
    Hold(file);
    file->deleted = false;
    file->deleted_at.clear();
    // What its check or, at the stop, its naming finds says what became of
    // it: an earlier lookup's miss is no failure of its own.
    file->missed_error.clear();
    file->mark_floor = m_tree.Stamp();
    if (split.leaf_separator == '\\') file->separator = '\\';
    return file;
  }
  m_files.emplace_back();
  FollowedFile& file = m_files.back();
  file.self = std::prev(m_files.end());
  file.directory = directory;
  file.leaf = split.leaf;
  file.separator = split.leaf_separator;
  file.generation = m_tree.Generation();
  file.mark_floor = m_tree.Stamp();
  file.holds = 1;
  directory->files.emplace(split.leaf, &file);
  return &file;
}

void FollowedFiles::Renamed(const std::string& from, const std::string& to, bool source_gone) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  m_tree.Rename(from, to, source_gone);
}

void FollowedFiles::Renamed(const std::string& from, const std::string& to, const DirectoryTree::GoneAt& gone) {
  std::unique_lock<base::HandOffMutex> lock(m_mutex);
  // Each look waits on the volume, which may be slow, and a user may rename
  // a directory as often as they like: the workers have m_mutex meanwhile.
  const std::vector<std::string> asked = m_tree.NamesAsked(from, to);
  std::unordered_map<std::string, bool> seen;
  if (!asked.empty()) {
    LetGoWhile(&lock, [&] {
      for (const std::string& name : asked) seen.emplace(name, gone(name));
    });
  }
  m_tree.Rename(from, to, [&seen](const std::string& name) {
    // A place not looked at: nothing proves that the rename took what is
    // there.
    const auto answer = seen.find(name);
    return answer != seen.end() && answer->second;
  });
  EndWalk();
}

bool FollowedFiles::Follows(const std::string& name, bool directory) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  if (directory) return m_tree.Find(name) != nullptr;
  const NssName split(name);
  for (const DirectoryNode* node : m_tree.FileDirectories(split)) {
    if (node->files.count(split.leaf) != 0) return true;
  }
  return false;
}

bool FollowedFiles::ReadOneWay(const std::string& name) const {
  const NssName split(name);
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  const DirectoryNode* node = m_tree.FindDirectory(split);
  if (node == nullptr) return false;
  const auto files = node->files.equal_range(split.leaf);
  if (files.first == files.second) return false;
  for (auto file = files.first; file != files.second; ++file) {
    if (!m_tree.ReadsOneWay(node, file->second->separator)) return false;
  }
  return true;
}

void FollowedFiles::Deleted(const std::string& name, bool directory, const StandsAt& stands) {
  std::vector<Line> lines;
  {
    std::unique_lock<base::HandOffMutex> lock(m_mutex);
    // The files the deletion may count for, and their names to ask about:
    // below a directory, those whose names read otherwise; of a file's name,
    // every other place the tree says one of them stands for.
    std::vector<FollowedFile*> named;
    std::vector<std::pair<FollowedFile*, std::string>> asked;
    std::unordered_set<const DirectoryNode*> reached_otherwise;
    const NssName split(name);
    if (directory) {
      DirectoryNode* node = m_tree.Find(name);
      if (node != nullptr && stands) asked = ReadOtherwiseBelow(node);
    } else {
      const DirectoryNode* own = m_tree.FindDirectory(split);
      for (const DirectoryNode* node : m_tree.FileDirectories(split)) {
        if (node != own && !stands) continue;
        if (node != own) reached_otherwise.insert(node);
        const auto files = node->files.equal_range(split.leaf);
        for (auto file = files.first; file != files.second; ++file) {
          named.push_back(file->second);
          if (!stands) continue;
          for (std::string& other : Names(*file->second, &lines)) {
            if (other != name) asked.emplace_back(file->second, std::move(other));
          }
        }
      }
    }
    std::unordered_set<FollowedFile*> standing;
    if (!asked.empty()) {
      LetGoWhile(&lock, [&] {
        for (const auto& file : asked) {
          if (standing.count(file.first) == 0 &&
              stands(file.second, reached_otherwise.count(file.first->directory) != 0)) {
            standing.insert(file.first);
          }
        }
      });
    }
    if (directory) {
      m_tree.DeleteDirectory(name);
      // Listed anew, as far as that deletion goes.
      for (FollowedFile* file : standing) {
        if (!file->forgotten) file->mark_floor = m_tree.Stamp();
      }
    }
    for (FollowedFile* file : named) {
      if (file->forgotten || standing.count(file) != 0) continue;
      file->deleted = true;
      file->deleted_at = PlaceDeleted(*file, split);
    }
    EndWalk();
  }
  Write(lines);
}

std::string FollowedFiles::PlaceDeleted(const FollowedFile& file, const NssName& deleted) const {
  // Where the renames listed put the file, if the name deleted reads so.
  // A node left behind may have led that name to a file a rename moved
  // elsewhere: the deletion was then at a reading of the name, the one its
  // last request was made at if any.
  std::string now = PathOf(file, std::string());
  if (deleted.ReadsAs(m_volume_path, now)) return now;
  return deleted.ReadsAs(m_volume_path, file.path) ? file.path : std::string();
}

std::vector<std::pair<FollowedFile*, std::string>> FollowedFiles::ReadOtherwiseBelow(const DirectoryNode* node) {
  std::vector<std::pair<FollowedFile*, std::string>> files;
  std::unordered_set<const FollowedFile*> seen;
  m_tree.ForEachName(node, [&](FollowedFile* file, std::string&&) {
    if (!seen.insert(file).second || m_tree.IsDeleted(*file)) return;
    const DirectoryNode* above = file->directory;
    while (above != nullptr && above != node) above = above->parent;
    if (above == nullptr) return;
    std::string current = CurrentName(*file);
    if (NssName(current).HasOtherReadings()) files.emplace_back(file, std::move(current));
  });
  return files;
}

std::vector<std::string> FollowedFiles::NamesToCheck(FollowedFile* file, const std::string& listed,
                                                    uint64_t size, Seen* seen) {
  std::vector<Line> lines;
  std::vector<std::string> names{listed};
  {
    std::lock_guard<base::HandOffMutex> lock(m_mutex);
    file->size = size;
    file->listed_size = size;
    if (seen != nullptr) {
      seen->checked = file->checked;
      seen->in_hands = file->in_hands;
    }
    // A change: whatever was checked of the file before, its content is
    // new, but for an aged identity, which a change would not keep (the
    // change may have been another reading's file).
    file->checked.erase(std::remove_if(file->checked.begin(), file->checked.end(),
                                       [](const FileIdentity& identity) { return !identity.aged; }),
                        file->checked.end());
    if (file->generation != m_tree.Generation()) {
      bool still_named = false;
      for (std::string& current : Names(*file, &lines)) {
        still_named = still_named || current == listed;
        if (!Holds(names, current)) names.push_back(std::move(current));
      }
      if (seen != nullptr) seen->moved_away = !still_named && names.size() > 1;
      file->generation = m_tree.Generation();
    }
  }
  Write(lines);
  return names;
}

std::shared_ptr<RequestOrigin> FollowedFiles::Origin(FollowedFile* file, const std::string& path,
                                                     uint64_t size, bool size_listed, const FileIdentity& found) {
  bool moves = false;
  uint64_t since = 0;
  uint64_t handed = 0;
  {
    std::lock_guard<base::HandOffMutex> lock(m_mutex);
    Hold(file);
    file->path = path;
    file->size = size;
    if (size != 0) {
      file->requested = FollowedFile::Requested::kData;
    } else if (file->requested == FollowedFile::Requested::kNothing) {
      file->requested = FollowedFile::Requested::kEmptyFile;
    }
    moves = path == PathOf(*file, std::string());
    // Handed on where it was missed, or where it is now: this is its check.
    // A file at another reading is another user's, maybe, and finds nothing
    // of this one.
    if (moves || path == file->missed_at) file->gone = false;
    since = m_tree.UncertainStamp();
    if (moves && file->unopened++ == 0) file->unopened_since = since;
    handed = ++file->handed;
  }
  return std::make_shared<ListedFile>(weak_from_this(), m_last_places, file, moves, since, handed, size_listed,
                                      path, found);
}

void FollowedFiles::Gone(FollowedFile* file, const std::string& path, uint64_t size) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  MissedByWorker(file, path, size);
}

void FollowedFiles::MissedByWorker(FollowedFile* file, const std::string& path, uint64_t size) {
  Miss(file, path);
  file->size = size;
  // A lookup's failure elsewhere tells nothing of this miss, whose own
  // failure, if any, the worker has named.
  file->missed_error.clear();
}

bool FollowedFiles::TakeBackMoved(FollowedFile* file, const std::string& path, uint64_t size, bool opened,
                                  const FileIdentity* held) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  if (!m_following) return false;
  MissedByWorker(file, path, size);
  // The worker is done with the file: the follow-up looks for it as for
  // any file nobody holds, this pass's too.
  if (opened) --file->opened;
  if (held != nullptr) LetGoOf(file, *held);
  return true;
}

void FollowedFiles::NamedByWorker(const FileIdentity& identity) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  m_named_by_workers.push_back(identity);
}

void FollowedFiles::EndFollowing() {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  EndFollowing(lock);
}

void FollowedFiles::EndFollowing(const std::lock_guard<base::HandOffMutex>& /*held*/) {
  if (!m_following) return;
  m_following = false;
  // The tree goes with the volume, and a worker may still hold a file.
  for (const FollowedFile& file : m_files) {
    if (!file.in_hands.empty()) NoteLastPlaces(file);
  }
}

void FollowedFiles::NoteLastPlaces(const FollowedFile& file) {
  std::vector<Line> ignored;  // where the names stop was said when they were looked at
  std::vector<std::string> names = Names(file, &ignored);
  const std::string current = CurrentName(file);
  names.erase(std::remove(names.begin(), names.end(), current), names.end());
  names.insert(names.begin(), current);
  m_last_places->Note(&file, std::move(names));
}

bool FollowedFiles::Following() const {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  return m_following;
}

std::string FollowedFiles::LastPath(const FollowedFile& file, const std::string& fallback) {
  return m_tree.IsDeleted(file) ? fallback : PathOf(file, fallback);
}

FollowedFiles::LookupMiss FollowedFiles::MissedByLookup(FollowedFile* file, const std::string& path, uint64_t size,
                                                        const std::string& owner, const std::string& error,
                                                        bool follow_up) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  Miss(file, path);
  file->size = size;
  // Whose the place is, not whose a file found at another reading was.
  file->missed_owner = owner;
  if (m_tree.IsDeleted(*file)) {
    // A follow-up looks for a deleted file only where its deletion may not
    // have reached (another reading of its name): nothing there is what
    // the deletion said, whatever a user has put at that place and moved
    // on since.
    if (follow_up) return LookupMiss::kQuiet;
    // Deleted there: the file's own deletion named that place, or its
    // directory's left it there.
    const std::string& deleted_at = file->deleted ? file->deleted_at : PathOf(*file, std::string());
    return deleted_at == path ? LookupMiss::kFailsNow : LookupMiss::kQuiet;
  }
  file->missed_error = error;
  return LookupMiss::kWaits;
}

bool FollowedFiles::CheckedAsItStands(FollowedFile* file, const std::string& path) {
  {
    std::lock_guard<base::HandOffMutex> lock(m_mutex);
    if (m_aged.empty() && m_in_hands.empty() && m_named_by_workers.empty()) return false;
  }
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const FileIdentity identity = FileIdentity::Of(status);
  return CheckedAs(file, identity) || HeldAs(identity, path);
}

bool FollowedFiles::CheckedAs(FollowedFile* file, const FileIdentity& identity) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  if (file != nullptr) {
    const auto seen = std::find(file->checked.begin(), file->checked.end(), identity);
    if (seen != file->checked.end() && seen->aged) return true;
  }
  // Whichever file's name led a check there: a name read otherwise, or a
  // rename that moved the name but not the file, gives one file several,
  // and a file whose following has ended may still be the one checked.
  const auto recent = m_aged.find(identity.inode);
  return recent != m_aged.end() && recent->second.identity == identity;
}

void FollowedFiles::NoteAged(const FileIdentity& identity) {
  if (!identity.aged) return;
  const auto kept = m_aged.find(identity.inode);
  if (kept != m_aged.end() && kept->second.identity.device == identity.device &&
      kept->second.identity.opened > identity.opened) {
    return;
  }
  m_aged[identity.inode] = AgedCheck{identity, ++m_aged_count};
  m_aged_order.emplace_back(identity.inode, m_aged_count);
  // As many as the files followed: an inode checked again replaces its
  // entry, and its older place in the order is passed over.
  const auto live = [this](const std::pair<ino_t, uint64_t>& place) {
    const auto entry = m_aged.find(place.first);
    return entry != m_aged.end() && entry->second.order == place.second;
  };
  while (m_aged.size() > m_bound.Limit()) {
    if (live(m_aged_order.front())) m_aged.erase(m_aged_order.front().first);
    m_aged_order.pop_front();
  }
  // The places passed over, of a file checked again and again, go too.
  if (m_aged_order.size() > 2 * m_aged.size() + kAgedOrderSlack) {
    m_aged_order.erase(std::remove_if(m_aged_order.begin(), m_aged_order.end(),
                                      [&](const std::pair<ino_t, uint64_t>& place) { return !live(place); }),
                       m_aged_order.end());
  }
}

bool FollowedFiles::IsDeleted(FollowedFile* file) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  return m_tree.IsDeleted(*file);
}

uint64_t FollowedFiles::Holding(FollowedFile* file, const FileIdentity& identity) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  file->in_hands.push_back(identity);
  m_in_hands.push_back(identity);
  // Held after the following ended: its worker may have to name it.
  if (!m_following) NoteLastPlaces(*file);
  return ++m_opens_and_misses;
}

void FollowedFiles::LetGo(FollowedFile* file, const FileIdentity& identity) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  LetGoOf(file, identity);
}

void FollowedFiles::LetGoOf(FollowedFile* file, const FileIdentity& identity) {
  const auto held = std::find(file->in_hands.begin(), file->in_hands.end(), identity);
  if (held == file->in_hands.end()) return;
  file->in_hands.erase(held);
  const auto any = std::find(m_in_hands.begin(), m_in_hands.end(), identity);
  if (any != m_in_hands.end()) m_in_hands.erase(any);
}

bool FollowedFiles::HeldAs(const FileIdentity& identity, const std::string& path) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  const auto has = [&identity](const std::vector<FileIdentity>& identities) {
    return std::find(identities.begin(), identities.end(), identity) != identities.end();
  };
  if (has(m_named_by_workers)) return true;
  if (!has(m_in_hands)) return false;
  m_last_places->NoteStanding(identity.device, identity.inode, path);
  return true;
}

void FollowedFiles::OwnedBy(FollowedFile* file, const std::string& owner) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  file->owner = owner;
}

void FollowedFiles::Reached(FollowedFile* file, const FileIdentity& identity, const std::string& path,
                           uint64_t opened) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  // A look now comes after every open so far, and before any later one.
  if (opened == kOpenedNow) opened = ++m_opens_and_misses;
  FileIdentity reached = identity;
  reached.opened = opened;
  std::vector<FileIdentity>& checked = file->checked;
  // A file checked again after a write replaces what was seen of it, unless
  // the other check opened it later and saw that write.
  const auto same_file = [&](const FileIdentity& seen) {
    return seen.device == reached.device && seen.inode == reached.inode;
  };
  const auto kept = std::find_if(checked.begin(), checked.end(), same_file);
  if (kept == checked.end() || kept->opened <= reached.opened) {
    checked.erase(std::remove_if(checked.begin(), checked.end(), same_file), checked.end());
    if (checked.size() == FollowedFile::kCheckedIdentities) checked.erase(checked.begin());
    checked.push_back(reached);
  }
  NoteAged(reached);
  // A check opened before the file was missed tells nothing of that miss:
  // the file may have been deleted and made anew since.
  if (opened < file->missed_when) return;
  if (path == file->missed_at || path == PathOf(*file, std::string())) file->gone = false;
  // A lookup that found nothing at another of its places named no failure:
  // a file of the name was there to check. Where it is, if this was another
  // reading's, the follow-up still looks.
  file->missed_error.clear();
}

std::string FollowedFiles::PathNow(FollowedFile* file, const std::string& fallback, bool opening,
                                   uint64_t since) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  // A file whose deletion was listed is not taken along by a rename of its
  // directory: it is opened where it was queued, and fails there only where
  // it was deleted there.
  std::string path = m_tree.IsDeleted(*file) ? fallback : PathAt(*file, since, fallback);
  if (opening) {
    --file->unopened;
    ++file->opened;
    file->path = path;
  }
  return path;
}

bool FollowedFiles::Opened(FollowedFile* file) const {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  return file->opened > 0;
}

void FollowedFiles::Refresh(Move* move) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  Refresh(move, lock);
}

void FollowedFiles::Refresh(Move* move, const std::lock_guard<base::HandOffMutex>& /*held*/) {
  const FollowedFile& file = *move->file;
  move->checked = file.checked;
  move->in_hands = file.in_hands;
  // The move's own hold is the one left.
  move->settled = !file.checked.empty() && !file.gone && file.holds == 1;
}

std::string FollowedFiles::OpenedByRequest(FollowedFile* file) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  // A file missed since, by a later lookup or a worker, may be another one
  // than those requests' lookups found (deleted and made anew): they do
  // not stand for its check.
  if (file->unopened == 0 || file->gone || !MovesSurely(*file, file->unopened_since)) return std::string();
  return PathOf(*file, std::string());
}

void FollowedFiles::Release(FollowedFile* file, bool unopened, bool opened, const FileIdentity* held) {
  std::vector<Line> lines;
  {
    std::lock_guard<base::HandOffMutex> lock(m_mutex);
    if (unopened) --file->unopened;
    if (opened) --file->opened;
    if (held != nullptr) LetGoOf(file, *held);
    if (--file->holds == 0) {
      file->pass = m_passes;
      file->since = m_clock();
      Keep(file);
      if (file->requested == FollowedFile::Requested::kEmptyFile && !file->gone) {
        // Skipped unscanned, as it would be again at any other name: a
        // later change of it is an event of its own.
        Forget(file, std::string(), Ending::kQuietly, &lines);
      } else {
        Bound(&lines);
      }
    }
  }
  Write(lines);
}

void FollowedFiles::KeepMissed(FollowedFile* file, const request_t& request, uint64_t since, uint64_t handed,
                               bool moves) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  m_missed.push_back(Missed{request, file, m_passes, since, handed, moves, false});
  if (moves) Unopen(file, since);
}

void FollowedFiles::KeepAnother(FollowedFile* file, const request_t& request, uint64_t since, uint64_t handed) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  m_missed.push_back(Missed{request, file, m_passes, since, handed, true, true});
  Unopen(file, since);
  // Not found where it was looked for: named there if nothing finds it.
  Miss(file, request->m_filename);
  file->missed_error.clear();
}

void FollowedFiles::Miss(FollowedFile* file, const std::string& path) {
  file->gone = true;
  file->missed_when = ++m_opens_and_misses;
  file->renamed = false;
  file->path = path;
  file->missed_at = path;
}

void FollowedFiles::Unopen(FollowedFile* file, uint64_t since) {
  --file->opened;
  // Queued again as it was made: it opens where it would have then.
  file->unopened_since = file->unopened++ == 0 ? since : std::min(file->unopened_since, since);
}

std::vector<request_t> FollowedFiles::TakeMissed(bool all, std::vector<Move>* elsewhere) {
  std::vector<request_t> taken;
  std::vector<Line> lines;
  // Dropped without m_mutex: an origin's last hold ends then.
  std::vector<request_t> redundant;
  {
    std::lock_guard<base::HandOffMutex> lock(m_mutex);
    size_t kept = 0;
    for (Missed& missed : m_missed) {
      // Kept during this pass: its listing may have come before the rename.
      if (missed.pass == m_passes && !all) {
        m_missed[kept++] = std::move(missed);
        continue;
      }
      const CheckRequest& request = *missed.request;
      const bool stays = !missed.moves || !MovesSurely(*missed.file, missed.since) ||
                         PathOf(*missed.file, request.m_filename) == request.m_filename;
      // Another request handed on since may have found another reading's
      // file, not this one: the other places are looked at all the same.
      // A file whose deletion was listed since is nowhere to look for. Where
      // NSS listed it deleted at the path it was missed at, it is opened
      // there once more, to fail as a file gone from its path does; a file
      // deleted elsewhere, or with its directory, failed nowhere.
      const bool deleted = m_tree.IsDeleted(*missed.file);
      const bool deleted_there = deleted && missed.file->deleted_at == request.m_filename;
      const bool dropped = (deleted && !deleted_there) || missed.another ||
                           (missed.file->handed != missed.handed && stays);
      FollowedFile* file = missed.file;
      std::string queued = request.m_filename;
      if (!dropped && missed.moves) queued = PathAt(*file, missed.since, request.m_filename);
      (dropped ? redundant : taken).push_back(std::move(missed.request));
      // A file this follow-up's moves took is looked at where they say.
      if (elsewhere == nullptr || GoneForSure(*file) || (dropped && file->visit == m_visits)) continue;
      // Where another file stood than the lookup found, that file may be
      // this one all the same: the lookup came after a rename not listed
      // then, and found what that rename put at the name. It is looked up
      // there anew, as a rename's follow-up would.
      Move move = MoveOf(file, CurrentName(*file), missed.another ? std::string() : queued);
      move.missed_at = request.m_filename;
      AddOtherNames(&move, &lines);
      if (missed.another || move.names.size() > 1 || PathOf(*file, std::string()) != queued) {
        Hold(file);
        elsewhere->push_back(std::move(move));
        Refresh(&elsewhere->back(), lock);
      }
    }
    m_missed.resize(kept);
  }
  Write(lines);
  return taken;
}

std::vector<FollowedFiles::Move> FollowedFiles::TakeMoves() {
  std::vector<Line> lines;
  // Not a vector: a vector that grows moves every move taken so far, all
  // under m_mutex.
  std::deque<Move> moves;
  {
    std::unique_lock<base::HandOffMutex> lock(m_mutex);
    const uint64_t visit = ++m_visits;
    constexpr size_t kNotMoved = static_cast<size_t>(-1);
    // A rename of a directory of many files walks them all: the workers that
    // wait for m_mutex get it between the walk's steps. Only this thread
    // changes the tree's shape but for a file forgotten meanwhile, whose
    // node entry stays until the walk is over (Forget).
    m_walking = true;
    uint64_t looked_at = 0;  // the moves below, beside the tree's steps
    uint64_t stepped = m_tree.Steps();
    const auto step = [&] {
      if (m_tree.Steps() + looked_at - stepped < kWalkSteps) return;
      m_mutex.LetWaitersIn(lock);
      stepped = m_tree.Steps() + looked_at;
    };
    for (const DirectoryNode* node : m_tree.TakeMoved()) {
      m_tree.ForEachName(node, [&](FollowedFile* file, std::string&& current) {
        step();
        if (file->forgotten) return;
        // A file met again below another moved node: one more name.
        if (file->visit == visit) {
          if (file->move_at != kNotMoved && !Holds(moves[file->move_at].names, current)) {
            moves[file->move_at].names.push_back(std::move(current));
          }
          return;
        }
        file->visit = visit;
        file->move_at = kNotMoved;
        // A change checked after the renames was checked where it is now;
        // a file gone for sure is nowhere to look for.
        if (file->generation == m_tree.Generation()) return;
        file->generation = m_tree.Generation();
        if (GoneForSure(*file)) return;
        // Moved since it was missed, if it was (maybe away and back): the
        // miss is no failure, and a look where it is now says whether it is
        // gone.
        file->renamed = true;
        file->missed_error.clear();
        Hold(file);
        file->move_at = moves.size();
        moves.push_back(MoveOf(file, std::move(current), std::string()));
      });
    }
    // A file that a lookup or a worker missed where it looked was not looked
    // at where the nodes left behind say it may still be either: those places
    // are looked at too.
    for (Move& move : moves) {
      ++looked_at;
      step();
      if (move.file->gone) AddOtherNames(&move, &lines);
    }
    EndWalk();
  }
  Write(lines);
  return std::vector<Move>(std::make_move_iterator(moves.begin()), std::make_move_iterator(moves.end()));
}

std::vector<std::string> FollowedFiles::Names(const FollowedFile& file, std::vector<Line>* lines) {
  bool cut = false;
  std::vector<std::string> names =
      m_tree.Names(file.directory, file.separator, file.leaf, kPlacesOfAFile, &cut);
  if (cut && base::Log.IsWarnEnabled()) {
    // A user's renames may give a file more places than are looked at:
    // those left out are not left without a word.
    const std::string described = CheckRequest(PathOf(file, file.path), file.size, std::string()).Describe();
    lines->push_back(Line{base::kLogWarn, described + " - not looked for beyond the " +
                                              std::to_string(kPlacesOfAFile) +
                                              " likeliest places the renames listed may have put it"});
  }
  return names;
}

void FollowedFiles::AddOtherNames(Move* move, std::vector<Line>* lines) {
  const FollowedFile& file = *move->file;
  for (std::string& name : Names(file, lines)) {
    if (Holds(move->names, name)) continue;
    // Where it was missed, nothing stood: a slow volume must not be asked
    // again for each file a rename took away.
    const std::string path = FirstReading(name, file.missed_at);
    if (path == file.missed_at || path == move->missed_at) continue;
    move->names.push_back(std::move(name));
  }
}

void FollowedFiles::Settle(bool listed_all) {
  std::vector<Line> lines;
  {
    std::lock_guard<base::HandOffMutex> lock(m_mutex);
    const Clock::time_point now = m_clock();
    while (!m_done.empty()) {
      FollowedFile* file = m_done.front();
      if (now - file->since > m_lifetime) {
        const std::string within = " within " + std::to_string(m_lifetime.count()) + " s";
        Forget(file,
               file->renamed ? "no check reached it" + within + " where the renames listed put it"
                             : "no directory rename listed" + within + " moved it",
               file->gone ? Ending::kKnownGoneWarn : Ending::kKnownGone, &lines);
      } else if (listed_all && file->pass < m_passes) {
        // Every epoch open when its last request ended has been listed.
        Forget(file,
               file->renamed ? "no check reached it where the renames listed since put it"
                             : "no directory rename moved it",
               Ending::kKnownGone, &lines);
      } else {
        break;
      }
    }
  }
  Write(lines);
}

size_t FollowedFiles::Size() const {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  return m_files.size();
}

size_t FollowedFiles::Directories() const {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  return m_tree.Size();
}

uint64_t FollowedFiles::TreeSteps() const {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  return m_tree.Steps();
}

std::string FollowedFiles::CurrentName(const FollowedFile& file) const {
  return DirectoryTree::NameOf(file.directory, file.separator, file.leaf);
}

std::string FollowedFiles::PathOf(const FollowedFile& file, const std::string& fallback) const {
  return FirstReading(CurrentName(file), fallback);
}

bool FollowedFiles::MovedAwayFrom(FollowedFile* file, const std::string& path) {
  std::lock_guard<base::HandOffMutex> lock(m_mutex);
  return !m_tree.IsDeleted(*file) && PathOf(*file, path) != path;
}

bool FollowedFiles::GoneForSure(const FollowedFile& file) {
  return m_tree.IsDeleted(file) && m_tree.ReadsOneWay(file.directory, file.separator);
}

bool FollowedFiles::MissExplained(const FollowedFile& file) const {
  // The tree moves a file only as listed renames say.
  return PathOf(file, file.missed_at) != file.missed_at || (file.deleted && file.deleted_at != file.missed_at);
}

std::string FollowedFiles::FirstReading(const std::string& name, const std::string& fallback) const {
  try {
    return VolumeFilePath(m_volume_path, name);
  } catch (const std::exception&) {
    // A name that leaves the volume has no place on it.
    return fallback;
  }
}

std::string FollowedFiles::PathBefore(const FollowedFile& file, uint64_t since, const std::string& fallback) {
  const std::string name = m_tree.NameBefore(file.directory, file.separator, file.leaf, since);
  return name.empty() ? fallback : FirstReading(name, fallback);
}

std::string FollowedFiles::PathAt(const FollowedFile& file, uint64_t since, const std::string& fallback) {
  return MovesSurely(file, since) ? PathOf(file, fallback) : PathBefore(file, since, fallback);
}

bool FollowedFiles::MovesSurely(const FollowedFile& file, uint64_t since) {
  return !m_tree.MovedUncertainlySince(file.directory, since);
}

void FollowedFiles::Hold(FollowedFile* file) {
  if (file->holds++ == 0) Unkeep(file);
}

void FollowedFiles::Keep(FollowedFile* file) {
  m_done.push_back(file);
  file->done = std::prev(m_done.end());
  // Reached: a check reached a file of the name, and none missed it since;
  // counted against whose that file was. A missed one counts against whose
  // the place it was missed at is.
  FollowedBound::Kind kind = FollowedBound::Kind::kMissed;
  const std::string* owner = file->gone && !file->missed_owner.empty() ? &file->missed_owner : &file->owner;
  if (m_tree.IsDeleted(*file)) {
    kind = FollowedBound::Kind::kDeleted;
  } else if (!file->gone && !file->checked.empty()) {
    kind = FollowedBound::Kind::kReached;
  }
  m_bound.Add(file, kind, *owner, &file->kept);
}

void FollowedFiles::Unkeep(FollowedFile* file) {
  m_done.erase(file->done);
  m_bound.Remove(file->kept);
}

void FollowedFiles::Bound(std::vector<Line>* lines) {
  FollowedBound::Kind kind;
  while (FollowedFile* excess = m_bound.Excess(&kind)) {
    Forget(excess, "more than " + std::to_string(m_bound.Limit()) + " files are followed on the volume",
           kind == FollowedBound::Kind::kDeleted ? Ending::kQuietly : Ending::kPushedOut, lines);
  }
}

void FollowedFiles::Forget(FollowedFile* file, const std::string& reason, Ending ending,
                           std::vector<Line>* lines) {
  // A lookup that missed the file waited to fail until the file was known
  // gone: it fails now, as any lookup of a gone file does. A file pushed out
  // is not known gone: where it may be is all there is to say.
  // A miss that a listed rename explained is no failure: the file went
  // where the rename put it.
  const bool gone_for_sure = ending == Ending::kKnownGone || ending == Ending::kKnownGoneWarn;
  if (file->gone && !MissExplained(*file) && gone_for_sure && !file->missed_error.empty() &&
      base::Log.IsErrorEnabled()) {
    lines->push_back(Line{base::kLogError, "Error in processing some file on " + m_volume_name +
                                               " volume: " + file->missed_error});
  }
  // A file NSS listed as deleted needs no more word, nor, once every rename
  // that may tell otherwise is listed, one its checks reached; one found
  // gone is named where it is now, where the renames listed so far have put
  // it, with why it is not followed any more; and the bound names every file
  // it pushes out, since a rename listed later might have shown it unchecked.
  const int level =
      ending == Ending::kPushedOut || ending == Ending::kKnownGoneWarn ? base::kLogWarn : base::kLogDebug;
  const std::string& missed = file->missed_at.empty() ? file->path : file->missed_at;
  const bool named = file->gone ? !missed.empty() : ending == Ending::kPushedOut;
  if (named && ending != Ending::kQuietly && !m_tree.IsDeleted(*file) && base::Log.IsEnabled(level)) {
    std::string now = missed.empty() ? file->path : missed;
    try {
      now = VolumeFilePath(m_volume_path, CurrentName(*file));
    } catch (const std::exception&) {
      // A name that leaves the volume has no place to show but its path.
    }
    std::string text;
    if (!file->gone) {
      text = CheckRequest::Describe(now, file->size, file->checked.empty()
                                                         ? " - not scanned: "
                                                         : " - not followed any more after its check: ") +
             reason;
    } else {
      text = NotFoundLine(now, missed, file->size, reason);
    }
    if (ending == Ending::kPushedOut) text += OtherPlaces(*file, {now, file->gone ? missed : now}, lines);
    lines->push_back(Line{level, std::move(text)});
  }
  if (file->holds == 0) Unkeep(file);
  if (m_walking) {
    // The walk that lets workers in between its steps stands on the tree's
    // shape: the file leaves it once the walk is over.
    file->forgotten = true;
    m_forgotten.push_back(file);
  } else {
    Drop(file);
  }
}

std::string FollowedFiles::OtherPlaces(const FollowedFile& file, const std::vector<std::string>& named,
                                       std::vector<Line>* lines) {
  // Where a rename read otherwise left a node behind, the file may have
  // stayed: the likeliest of those places are named with the one it is at
  // now, so that a rename listed after the file was let go cannot leave it
  // named only where it never stood.
  std::vector<std::string> places;
  for (const std::string& name : Names(file, lines)) {
    if (places.size() == kOtherPlacesNamed) break;
    std::string path = FirstReading(name, std::string());
    if (!path.empty() && !Holds(named, path) && !Holds(places, path)) places.push_back(std::move(path));
  }
  std::string text;
  for (const std::string& place : places) text += (text.empty() ? "; it may stand at [" : ", [") + place + "]";
  return text.empty() ? text : text + " too";
}

std::string FollowedFiles::NotFoundLine(const std::string& now, const std::string& missed, uint64_t size,
                                        const std::string& reason) {
  return CheckRequest::Describe(now, size, " - not scanned: not found at ") +
         (now == missed ? std::string("its path") : "[" + missed + "]") + ", and " + reason;
}

void FollowedFiles::Drop(FollowedFile* file) {
  DirectoryNode* directory = file->directory;
  const auto files = directory->files.equal_range(file->leaf);
  for (auto at = files.first; at != files.second; ++at) {
    if (at->second == file) {
      directory->files.erase(at);
      break;
    }
  }
  m_tree.Prune(directory);
  m_files.erase(file->self);
}

void FollowedFiles::LetGoWhile(std::unique_lock<base::HandOffMutex>* lock, const std::function<void()>& ask) {
  m_walking = true;
  lock->unlock();
  try {
    ask();
  } catch (...) {
    lock->lock();
    EndWalk();
    throw;
  }
  lock->lock();
}

void FollowedFiles::EndWalk() {
  m_walking = false;
  for (FollowedFile* file : m_forgotten) Drop(file);
  m_forgotten.clear();
}

void FollowedFiles::Write(const std::vector<Line>& lines) {
  for (const Line& line : lines) base::Log.Write(line.level, line.text.c_str());
}

ListedFile::ListedFile(std::weak_ptr<FollowedFiles> followed, std::shared_ptr<const LastPlaces> last_places,
                       FollowedFile* file, bool moves, uint64_t since, uint64_t handed, bool size_listed,
                       std::string made_at, const FileIdentity& found)
    : m_followed(std::move(followed)),
      m_last_places(std::move(last_places)),
      m_file(file),
      m_moves(moves),
      m_since(since),
      m_handed(handed),
      m_size_listed(size_listed),
      m_made_at(std::move(made_at)),
      m_found(found) {}

ListedFile::~ListedFile() {
  if (const std::shared_ptr<FollowedFiles> followed = m_followed.lock()) {
    followed->Release(m_file, m_moves && !m_opened, m_moves && m_opened && !m_let_go,
                      m_holding ? &m_held : nullptr);
  }
}

std::string ListedFile::CurrentPath(const CheckRequest& request) const {
  if (!m_moves || m_opened) return request.m_filename;
  const std::shared_ptr<FollowedFiles> followed = m_followed.lock();
  return followed ? followed->PathNow(m_file, request.m_filename, false, m_since) : request.m_filename;
}

std::string ListedFile::PlaceMovedTo(const CheckRequest& request) const {
  if (m_moves || m_opened) return std::string();
  const std::shared_ptr<FollowedFiles> followed = m_followed.lock();
  if (!followed) return std::string();
  std::string place =
      followed->PathNow(m_file, request.m_filename, false, std::numeric_limits<uint64_t>::max());
  return place == request.m_filename ? std::string() : place;
}

std::string ListedFile::PathToOpen(const CheckRequest& request) {
  if (!m_moves || m_opened.exchange(true)) return request.m_filename;
  const std::shared_ptr<FollowedFiles> followed = m_followed.lock();
  return followed ? followed->PathNow(m_file, request.m_filename, true, m_since) : request.m_filename;
}

bool ListedFile::TakeBackMissed(const request_t& request) {
  // Missed twice at one path: no rename listed in between moved the file,
  // which is really gone from there. A path that a listed rename gave it is
  // tried in turn, however often a user renames its directory. A request at
  // another reading stays at its path, but a rename not listed yet may have
  // taken its file too: the follow-up of that rename checks it where it went.
  const std::shared_ptr<FollowedFiles> followed = m_followed.lock();
  if (!followed) return false;
  if (request->m_filename == m_missed_at) {
    // Unless a rename listed since the first miss moved the file away from
    // there: the follow-up that gave the request back looked where it went.
    if (!followed->MovedAwayFrom(m_file, m_missed_at)) return false;
    followed->Gone(m_file, request->m_filename, request->m_size);
    return true;
  }
  m_missed_at = request->m_filename;
  m_opened = false;
  m_taken_back = true;
  followed->KeepMissed(m_file, request, m_since, m_handed, m_moves);
  return true;
}

bool ListedFile::TakeBackAnother(const request_t& request) {
  // Only a request that moved with its file opens it elsewhere; where the
  // lookup found nothing, what it was for is not known.
  if (!m_moves || !m_found.Known() || !request->m_file || request->m_filename == m_made_at ||
      m_found.SameFile(request->m_file->OpenedStatus())) {
    return false;
  }
  const std::shared_ptr<FollowedFiles> followed = m_followed.lock();
  if (!followed) return false;
  followed->KeepAnother(m_file, request, m_since, m_handed);
  m_opened = false;
  m_taken_back = true;
  return true;
}

void ListedFile::FileOpened(const request_t& request) {
  // Once: a request back from a lease's break is opened again.
  if (m_holding || !request->m_file) return;
  const std::shared_ptr<FollowedFiles> followed = m_followed.lock();
  if (!followed) return;
  m_held = FileIdentity::Of(request->m_file->OpenedStatus());
  m_holding = true;
  ::clock_gettime(CLOCK_REALTIME, &m_opened_at);
  m_opened_when = followed->Holding(m_file, m_held);
}

void ListedFile::FileChecked(const request_t& request) {
  if (!request->m_file) return;
  if (const std::shared_ptr<FollowedFiles> followed = m_followed.lock()) {
    followed->Reached(m_file, FileIdentity::Checked(request->m_file->OpenedStatus(), m_opened_at),
                      request->m_filename, m_opened_when);
    if (m_holding) followed->LetGo(m_file, m_held);
  }
  m_holding = false;
}

bool ListedFile::LookedAfter(const RequestOrigin& other) const {
  // The file's requests are counted as they are made, each with its look.
  const auto* listed = dynamic_cast<const ListedFile*>(&other);
  return listed == nullptr || listed->m_file != m_file || m_handed > listed->m_handed;
}

bool ListedFile::CheckedAsItStands(const std::string& path) const {
  const std::shared_ptr<FollowedFiles> followed = m_followed.lock();
  return followed && followed->CheckedAsItStands(m_file, path);
}

std::string ListedFile::TakeBackMoved(const request_t& request) {
  const std::shared_ptr<FollowedFiles> followed = m_followed.lock();
  if (followed) {
    const bool opened = m_moves && m_opened && !m_let_go;
    if (followed->TakeBackMoved(m_file, request->m_filename, request->m_size, opened,
                                m_holding ? &m_held : nullptr)) {
      m_let_go = opened;
      m_holding = false;
      return std::string();
    }
  }
  // Nobody follows the file any more: of the places the renames listed may
  // have put it at, it is named where the very file held stands (a name
  // read otherwise may lead to another one), and whoever else would name
  // that file as it stands leaves it to the worker.
  if (!request->m_file) return request->m_filename;
  const FileIdentity held = FileIdentity::Of(request->m_file->OpenedStatus());
  for (const std::string& path : m_last_places->PathsOf(m_file, held.device, held.inode)) {
    struct stat status;
    if (path == request->m_filename || ::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !held.SameFile(status)) {
      continue;
    }
    if (followed) followed->NamedByWorker(FileIdentity::Of(status));
    return path;
  }
  return request->m_filename;
}

bool ListedFile::Follows() const {
  const std::shared_ptr<FollowedFiles> followed = m_followed.lock();
  return followed && followed->Following();
}

void ListedFile::FileGone(const request_t& request) {
  if (const std::shared_ptr<FollowedFiles> followed = m_followed.lock()) {
    followed->Gone(m_file, request->m_filename, request->m_size);
  }
}

}  // namespace nss
}  // namespace quvex
