// FollowedFiles: the followed files of a volume, their holds, their moves
// and when they are forgotten.
#include "nss/daemon/followed_files.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <utility>

#include "base/qx_log.h"
#include "nss/daemon/file_events.h"
#include "nss/policy/scanned_file.h"

namespace quvex {
namespace nss {

namespace {

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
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

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

FollowedFiles::FollowedFiles(const std::string& volume_path, size_t limit,
                             std::chrono::seconds lifetime, std::function<Clock::time_point()> clock)
    : m_volume_path(volume_path), m_limit(limit), m_lifetime(lifetime), m_clock(std::move(clock)) {}

FollowedFiles::~FollowedFiles() = default;

void FollowedFiles::BeginPass() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_passes;
}

FollowedFile* FollowedFiles::Listed(const std::string& name) {
  const DirectoryTree::Split split = DirectoryTree::SplitName(name);
  std::lock_guard<std::mutex> lock(m_mutex);
  DirectoryNode* directory = m_tree.Directory(split);
  const auto same = directory->files.find(split.leaf);
  if (same != directory->files.end()) {
    // The file at that place already followed: a later change of it.
    FollowedFile* file = same->second;
    Hold(file);
    file->deleted = false;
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

void FollowedFiles::Renamed(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tree.Rename(from, to);
}

void FollowedFiles::Deleted(const std::string& name, bool directory) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (directory) {
    m_tree.DeleteDirectory(name);
    return;
  }
  const DirectoryTree::Split split = DirectoryTree::SplitName(name);
  if (DirectoryNode* node = m_tree.FindDirectory(split)) {
    const auto files = node->files.equal_range(split.leaf);
    for (auto file = files.first; file != files.second; ++file) file->second->deleted = true;
  }
}

std::vector<std::string> FollowedFiles::NamesToCheck(FollowedFile* file, const std::string& listed,
                                                    uint64_t size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  file->size = size;
  file->listed_size = size;
  // A change: whatever was checked of the file before, its content is new.
  file->reached = false;
  std::vector<std::string> names{listed};
  if (file->generation != m_tree.Generation()) {
    for (std::string& current : m_tree.Names(file->directory, file->separator, file->leaf)) {
      if (!Holds(names, current)) names.push_back(std::move(current));
    }
    file->generation = m_tree.Generation();
  }
  return names;
}

std::shared_ptr<RequestOrigin> FollowedFiles::Origin(FollowedFile* file, const std::string& path,
                                                     uint64_t size) {
  bool moves = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Hold(file);
    file->path = path;
    file->size = size;
    if (size != 0) {
      file->requested = FollowedFile::Requested::kData;
    } else if (file->requested == FollowedFile::Requested::kNothing) {
      file->requested = FollowedFile::Requested::kEmptyFile;
    }
    // Handed on: whatever was missed at another name, this is its check.
    file->gone = false;
    moves = path == PathOf(*file, std::string());
    if (moves) ++file->unopened;
  }
  return std::make_shared<ListedFile>(weak_from_this(), file, moves);
}

void FollowedFiles::Gone(FollowedFile* file, const std::string& path, uint64_t size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  file->gone = true;
  file->path = path;
  file->size = size;
}

void FollowedFiles::OwnedBy(FollowedFile* file, const std::string& owner) {
  std::lock_guard<std::mutex> lock(m_mutex);
  file->owner = owner;
}

void FollowedFiles::Reached(FollowedFile* file, const FileIdentity& identity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  file->reached = true;
  file->identity = identity;
  file->gone = false;
}

std::string FollowedFiles::PathNow(FollowedFile* file, const std::string& fallback, bool opening) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string path = PathOf(*file, fallback);
  if (opening) {
    --file->unopened;
    file->path = path;
  }
  return path;
}

void FollowedFiles::Release(FollowedFile* file, bool unopened) {
  std::vector<Line> lines;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (unopened) --file->unopened;
    if (--file->holds == 0) {
      file->pass = m_passes;
      file->since = m_clock();
      Keep(file);
      if (file->requested == FollowedFile::Requested::kEmptyFile && !file->gone) {
        // Skipped unscanned, as it would be again at any other name: a
        // later change of it is an event of its own.
        Forget(file, std::string(), false, &lines);
      } else {
        Bound(&lines);
      }
    }
  }
  Write(lines);
}

void FollowedFiles::KeepMissed(FollowedFile* file, const request_t& request) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_missed.emplace_back(request, m_passes);
  ++file->unopened;
}

std::vector<request_t> FollowedFiles::TakeMissed() {
  std::vector<request_t> taken;
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t kept = 0;
  for (auto& missed : m_missed) {
    // Kept during this pass: its listing may have come before the rename.
    if (missed.second == m_passes) {
      m_missed[kept++] = std::move(missed);
    } else {
      taken.push_back(std::move(missed.first));
    }
  }
  m_missed.resize(kept);
  // Dropped by the caller, without m_mutex: an origin's last hold ends then.
  return taken;
}

std::vector<FollowedFiles::Move> FollowedFiles::TakeMoves() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Move> moves;
  const uint64_t visit = ++m_visits;
  std::unordered_map<FollowedFile*, size_t> moved;  // in `moves`
  for (const DirectoryNode* node : m_tree.TakeMoved()) {
    m_tree.ForEachName(node, [&](FollowedFile* file, const std::string& current) {
      // A file met again below another moved node: one more name.
      if (file->visit == visit) {
        const auto at = moved.find(file);
        if (at != moved.end() && !Holds(moves[at->second].names, current)) {
          moves[at->second].names.push_back(current);
        }
        return;
      }
      file->visit = visit;
      // A change checked after the renames was checked where it is now.
      if (file->generation == m_tree.Generation()) return;
      file->generation = m_tree.Generation();
      Hold(file);
      moved[file] = moves.size();
      moves.push_back(Move{file, {current}, file->listed_size, file->reached, file->identity, {}});
    });
  }
  // A request that moves with the file opens it at the first reading of
  // its name: the caller checks only the other readings that exist.
  for (Move& move : moves) {
    if (move.file->unopened > 0) move.opened_by_request = PathOf(*move.file, std::string());
  }
  return moves;
}

void FollowedFiles::Settle(bool listed_all) {
  std::vector<Line> lines;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Clock::time_point now = m_clock();
    while (!m_done.empty()) {
      FollowedFile* file = m_done.front();
      if (now - file->since > m_lifetime) {
        Forget(file,
               "no directory rename listed within " + std::to_string(m_lifetime.count()) +
                   " s moved it",
               file->gone, &lines);
      } else if (listed_all && file->pass < m_passes) {
        // Every epoch open when its last request ended has been listed.
        Forget(file, "no directory rename moved it", false, &lines);
      } else {
        break;
      }
    }
  }
  Write(lines);
}

size_t FollowedFiles::Size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_files.size();
}

size_t FollowedFiles::Directories() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_tree.Size();
}

uint64_t FollowedFiles::TreeSteps() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_tree.Steps();
}

std::string FollowedFiles::CurrentName(const FollowedFile& file) const {
  return DirectoryTree::NameOf(file.directory, file.separator, file.leaf);
}

std::string FollowedFiles::PathOf(const FollowedFile& file, const std::string& fallback) const {
  try {
    return VolumeFilePath(m_volume_path, CurrentName(file));
  } catch (const std::exception&) {
    // A name that leaves the volume has no place on it.
    return fallback;
  }
}

void FollowedFiles::Hold(FollowedFile* file) {
  if (file->holds++ == 0) Unkeep(file);
}

void FollowedFiles::Keep(FollowedFile* file) {
  m_done.push_back(file);
  file->done = std::prev(m_done.end());
  // Reached: a request was made for it and none missed it.
  file->kept_reached = !file->gone && file->requested != FollowedFile::Requested::kNothing;
  if (file->kept_reached) {
    m_reached.push_back(file);
    file->kept = std::prev(m_reached.end());
    return;
  }
  std::list<FollowedFile*>& files = m_owners[file->owner];
  if (!files.empty()) m_owner_sizes.erase(std::make_pair(files.size(), file->owner));
  files.push_back(file);
  file->kept = std::prev(files.end());
  m_owner_sizes.emplace(files.size(), file->owner);
}

void FollowedFiles::Unkeep(FollowedFile* file) {
  m_done.erase(file->done);
  if (file->kept_reached) {
    m_reached.erase(file->kept);
    return;
  }
  const auto owner = m_owners.find(file->owner);
  std::list<FollowedFile*>& files = owner->second;
  m_owner_sizes.erase(std::make_pair(files.size(), file->owner));
  files.erase(file->kept);
  if (files.empty()) {
    m_owners.erase(owner);
  } else {
    m_owner_sizes.emplace(files.size(), file->owner);
  }
}

void FollowedFiles::Bound(std::vector<Line>* lines) {
  while (m_done.size() > m_limit) {
    const std::string reason =
        "more than " + std::to_string(m_limit) + " files are followed on the volume";
    if (!m_reached.empty()) {
      Forget(m_reached.front(), reason, false, lines);
    } else {
      Forget(m_owners.at(m_owner_sizes.rbegin()->second).front(), reason, true, lines);
    }
  }
}

void FollowedFiles::Forget(FollowedFile* file, const std::string& reason, bool warn,
                           std::vector<Line>* lines) {
  // A file NSS listed as deleted needs no word, nor one its checks reached;
  // one found gone is named where it is now, where the renames listed so
  // far have put it, with why it is not followed any more.
  const int level = warn ? base::kLogWarn : base::kLogDebug;
  if (file->gone && !m_tree.IsDeleted(*file) && base::Log.IsEnabled(level) && !file->path.empty()) {
    std::string now = file->path;
    try {
      now = VolumeFilePath(m_volume_path, CurrentName(*file));
    } catch (const std::exception&) {
      // A name that leaves the volume has no place to show but its path.
    }
    std::string text = CheckRequest(now, file->size, std::string()).Describe();
    text += now == file->path ? " - not scanned: not found at its path, and "
                              : " - not scanned: not found at [" + file->path + "], and ";
    text += reason;
    lines->push_back(Line{level, std::move(text)});
  }
  DirectoryNode* directory = file->directory;
  const auto files = directory->files.equal_range(file->leaf);
  for (auto at = files.first; at != files.second; ++at) {
    if (at->second == file) {
      directory->files.erase(at);
      break;
    }
  }
  m_tree.Prune(directory);
  if (file->holds == 0) Unkeep(file);
  m_files.erase(file->self);
}

void FollowedFiles::Write(const std::vector<Line>& lines) {
  for (const Line& line : lines) base::Log.Write(line.level, line.text.c_str());
}

ListedFile::ListedFile(std::weak_ptr<FollowedFiles> followed, FollowedFile* file, bool moves)
    : m_followed(std::move(followed)), m_file(file), m_moves(moves) {}

ListedFile::~ListedFile() {
  if (const std::shared_ptr<FollowedFiles> followed = m_followed.lock()) {
    followed->Release(m_file, m_moves && !m_opened);
  }
}

std::string ListedFile::CurrentPath(const CheckRequest& request) const {
  if (!m_moves || m_opened) return request.m_filename;
  const std::shared_ptr<FollowedFiles> followed = m_followed.lock();
  return followed ? followed->PathNow(m_file, request.m_filename, false) : request.m_filename;
}

std::string ListedFile::PathToOpen(const CheckRequest& request) {
  if (!m_moves || m_opened.exchange(true)) return request.m_filename;
  const std::shared_ptr<FollowedFiles> followed = m_followed.lock();
  return followed ? followed->PathNow(m_file, request.m_filename, true) : request.m_filename;
}

bool ListedFile::TakeBackMissed(const request_t& request) {
  // Missed twice at one path: no rename listed in between moved the file,
  // which is really gone from there. A path that a listed rename gave it is
  // tried in turn, however often a user renames its directory.
  if (!m_moves || request->m_filename == m_missed_at) return false;
  const std::shared_ptr<FollowedFiles> followed = m_followed.lock();
  if (!followed) return false;
  m_missed_at = request->m_filename;
  m_opened = false;
  followed->KeepMissed(m_file, request);
  return true;
}

void ListedFile::FileChecked(const request_t& request) {
  if (!request->m_file) return;
  if (const std::shared_ptr<FollowedFiles> followed = m_followed.lock()) {
    followed->Reached(m_file, FileIdentity::Of(request->m_file->OpenedStatus()));
  }
}

void ListedFile::FileGone(const request_t& request) {
  if (const std::shared_ptr<FollowedFiles> followed = m_followed.lock()) {
    followed->Gone(m_file, request->m_filename, request->m_size);
  }
}

}  // namespace nss
}  // namespace quvex
