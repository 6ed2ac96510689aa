// NameLedToFile: the entries on a file's way looked at from the file up.
#include "nss/policy/name_way.h"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "base/qx_change_moment.h"
#include "nss/policy/quarantine_files.h"
#include "nss/policy/scanned_file.h"

namespace quvex {
namespace nss {

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where the paths of the directories on the way to `relative` end in it
// ("a/b/f": "a" and "a/b", ending at 1 and 3); false for a path that would
// leave the base or names no file.
bool DirectoryEnds(const std::string& relative, std::vector<std::string::size_type>* ends) {
  if (relative.empty() || relative[0] == '/') return false;
  for (std::string::size_type begin = 0; begin < relative.size();) {
    const std::string::size_type end = relative.find('/', begin);
    if (end == std::string::npos) return true;  // the file's own name
    const std::string part = relative.substr(begin, end - begin);
    begin = end + 1;
    if (part == "..") return false;
    if (part.empty() || part == ".") continue;
    ends->push_back(end);
  }
  return false;  // a path ending with '/' names no file
}

// The file's way: level 0 is the base, level i the i-th directory below it,
// the last level the file; entry i is the one level i - 1 holds for level i.
class Way {
 public:
  enum class Look { kUnchanged, kChanged, kFailed };

  Way(const ScannedFile& file, std::vector<std::string::size_type> ends)
      : m_file(file), m_ends(std::move(ends)) {}

  size_t FileLevel() const { return m_ends.size() + 1; }

  // The directory at `level` (below the file's) looked at by its path now.
  Look Directory(size_t level) const {
    struct stat status;
    const UserFile& where = m_file.Where();
    const std::string below = level == 0 ? std::string() : where.Relative().substr(0, m_ends[level - 1]);
    if (!where.StatusBelow(below, &status) || !S_ISDIR(status.st_mode)) return Look::kFailed;
    return m_file.LookedUpAfter().Precedes(status.st_ctim) ? Look::kUnchanged : Look::kChanged;
  }

  // The file itself. Its status from the descriptor tells whether it has
  // changed since the lookup; a file that changed only before its status
  // was taken (OpenedStatus, a lease's break or the clock's tick after the
  // lookup) is unchanged since then, which serves as well once its name is
  // seen to lead to it now: that look comes first, below every other.
  Look File() const {
    struct stat now;
    if (fstat(m_file.Get(), &now) != 0) return Look::kFailed;
    if (m_file.LookedUpAfter().Precedes(now.st_ctim)) return Look::kUnchanged;
    const struct stat& opened = m_file.OpenedStatus();
    struct stat named;
    if (SameTime(now.st_ctim, opened.st_ctim) && m_file.Where().StatusBelow(m_file.Where().Relative(), &named) &&
        SameInode(named, opened)) {
      return Look::kUnchanged;
    }
    return Look::kChanged;
  }

 private:
  const ScannedFile& m_file;
  const std::vector<std::string::size_type> m_ends;
};

}  // namespace

bool NameLedToFile(const ScannedFile& file) {
  std::vector<std::string::size_type> ends;
  if (!DirectoryEnds(file.Where().Relative(), &ends)) return false;
  const Way way(file, std::move(ends));
  using Look = Way::Look;
  // The entries from `entry` down to the file's hold; `lower_changed` when
  // the inode `entry` leads to was looked at and has changed.
  size_t entry = way.FileLevel();
  bool lower_changed = false;
  switch (way.File()) {
    case Look::kFailed:
      return false;
    case Look::kUnchanged:
      --entry;
      break;
    case Look::kChanged:
      lower_changed = true;
      break;
  }
  while (entry > 0) {
    // The directory that holds the entry: unchanged, it holds both that
    // entry and its own, and the one below it needs no look.
    const Look upper = way.Directory(entry - 1);
    if (upper == Look::kUnchanged) {
      entry = entry >= 2 ? entry - 2 : 0;
      lower_changed = false;
      continue;
    }
    if (upper == Look::kFailed || lower_changed) return false;
    // Then only the inode below, unchanged, holds the entry. It is looked at
    // after the directory above: that look shows nothing, and the entries
    // above are shown by the looks that come later still.
    if (way.Directory(entry) != Look::kUnchanged) return false;
    --entry;
    lower_changed = true;
  }
  return true;
}

}  // namespace nss
}  // namespace quvex
