// FollowedFiles: the followed files of a volume, their holds, their moves
// and when they are forgotten.
#include "nss/daemon/followed_files.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <utility>

#include "base/qx_log.h"
#include "nss/daemon/file_events.h"

namespace quvex {
namespace nss {

namespace {

// The most names of a file remembered as checked since its last change.
constexpr size_t kCheckedNames = 64;

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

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
  std::vector<std::string> names{listed};
  if (file->generation != m_tree.Generation()) {
    for (std::string& current : m_tree.Names(file->directory, file->separator, file->leaf)) {
      if (!Holds(names, current)) names.push_back(std::move(current));
    }
    file->generation = m_tree.Generation();
  }
  file->checked = names;
  return names;
}

std::shared_ptr<RequestOrigin> FollowedFiles::Origin(FollowedFile* file, const std::string& path,
                                                     uint64_t size) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Hold(file);
    file->path = path;
    file->size = size;
  }
  return std::make_shared<ListedFile>(weak_from_this(), file);
}

void FollowedFiles::Gone(FollowedFile* file, const std::string& path, uint64_t size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  file->gone = true;
  file->path = path;
  file->size = size;
}

void FollowedFiles::Release(FollowedFile* file) {
  std::vector<Line> lines;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--file->holds == 0) {
      file->pass = m_passes;
      file->since = m_clock();
      m_done.push_back(file);
      file->done = std::prev(m_done.end());
      while (m_done.size() > m_limit) {
        Forget(m_done.front(),
               "more than " + std::to_string(m_limit) + " files are followed on the volume",
               true, &lines);
      }
    }
  }
  Write(lines);
}

std::vector<FollowedFiles::Move> FollowedFiles::TakeMoves() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Move> moves;
  const uint64_t visit = ++m_visits;
  std::unordered_map<FollowedFile*, size_t> moved;  // in `moves`
  for (const DirectoryNode* node : m_tree.TakeMoved()) {
    m_tree.ForEachName(node, [&](FollowedFile* file, const std::string& current) {
      file->generation = m_tree.Generation();
      if (Holds(file->checked, current)) return;
      // A name checked long ago and met again is only checked once more.
      if (file->checked.size() == kCheckedNames) file->checked.erase(file->checked.begin());
      file->checked.push_back(current);
      // A file met again below another moved node: one more name.
      if (file->visit == visit) {
        moves[moved[file]].names.push_back(current);
        return;
      }
      file->visit = visit;
      Hold(file);
      moved[file] = moves.size();
      moves.push_back(Move{file, {current}, file->listed_size});
    });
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

void FollowedFiles::Hold(FollowedFile* file) {
  if (file->holds++ == 0) m_done.erase(file->done);
}

void FollowedFiles::Forget(FollowedFile* file, const std::string& reason, bool warn,
                           std::vector<Line>* lines) {
  // A file NSS listed as deleted needs no word; one found gone is named
  // with why it is not followed any more; a checked one only when a bound
  // cuts its following short.
  const int level = warn ? base::kLogWarn : base::kLogDebug;
  if ((file->gone || warn) && !m_tree.IsDeleted(*file) && base::Log.IsEnabled(level) && !file->path.empty()) {
    std::string text = CheckRequest(file->path, file->size, std::string()).Describe();
    text += file->gone ? " - not scanned: not found at its path, and "
                       : " - scanned, and not followed any further: ";
    text += reason;
    try {
      const std::string now = VolumeFilePath(m_volume_path, CurrentName(*file));
      if (now != file->path) text += "; where it was last known to be: [" + now + "]";
    } catch (const std::exception&) {
      // A name that leaves the volume has no place to show.
    }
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
  if (file->holds == 0) m_done.erase(file->done);
  m_files.erase(file->self);
}

void FollowedFiles::Write(const std::vector<Line>& lines) {
  for (const Line& line : lines) base::Log.Write(line.level, line.text.c_str());
}

ListedFile::ListedFile(std::weak_ptr<FollowedFiles> followed, FollowedFile* file)
    : m_followed(std::move(followed)), m_file(file) {}

ListedFile::~ListedFile() {
  if (const std::shared_ptr<FollowedFiles> followed = m_followed.lock()) followed->Release(m_file);
}

void ListedFile::FileGone(const request_t& request) {
  if (const std::shared_ptr<FollowedFiles> followed = m_followed.lock()) {
    followed->Gone(m_file, request->m_filename, request->m_size);
  }
}

}  // namespace nss
}  // namespace quvex
