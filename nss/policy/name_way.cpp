// NameWay: a file's way beneath its volume, and whether a rename touched it.
#include "nss/policy/name_way.h"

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

// The paths below the base of the directories on the way to `relative`
// ("a", "a/b" for "a/b/f"); false for a path that would leave the base.
bool DirectoriesOnTheWay(const std::string& relative, std::vector<std::string>* directories) {
  if (relative.empty() || relative[0] == '/') return false;
  std::string path;
  for (std::string::size_type begin = 0; begin < relative.size();) {
    std::string::size_type end = relative.find('/', begin);
    if (end == std::string::npos) return true;  // the file's own name
    const std::string part = relative.substr(begin, end - begin);
    begin = end + 1;
    if (part == "..") return false;
    if (part.empty() || part == ".") continue;
    if (!path.empty()) path += '/';
    path += part;
    directories->push_back(path);
  }
  return false;  // a path ending with '/' names no file
}

}  // namespace

NameWay::NameWay(const ScannedFile& file) : m_where(file.Where()), m_file(file.OpenedStatus()) {
  std::vector<std::string> directories;
  if (!DirectoriesOnTheWay(m_where.Relative(), &directories)) return;
  // The file's own directory shows a rename of it in the one above, and a
  // rename of the file in the file's change time: what is made or removed
  // beside the file there (a copy of many files into one directory) then
  // costs no second scan. A directory right below the base has only its own
  // change time to show its rename, the base being left out.
  if (directories.size() > 1) directories.pop_back();
  m_directories.reserve(directories.size());
  for (std::string& path : directories) {
    struct stat status;
    if (!m_where.StatusBelow(path, &status) || !S_ISDIR(status.st_mode)) return;
    m_directories.push_back(Directory{std::move(path), status});
  }
  m_taken = true;
}

bool NameWay::Unchanged() const {
  if (!m_taken) return false;
  for (const Directory& directory : m_directories) {
    struct stat now;
    if (!m_where.StatusBelow(directory.path, &now) || !SameInode(now, directory.status) ||
        !SameTime(now.st_ctim, directory.status.st_ctim)) {
      return false;
    }
  }
  // The file itself needs no look when the way is taken: its status from
  // its open, which came before, is the older the better here.
  struct stat entry;
  if (!m_where.StatusBelow(m_where.Relative(), &entry) || !SameInode(entry, m_file)) {
    return false;
  }
  // A write stamps the file's modification and change times alike: its data
  // changed, which NSS reports for a scan of its own, not its way.
  const bool written_last = !SameTime(entry.st_mtim, m_file.st_mtim) && SameTime(entry.st_ctim, entry.st_mtim);
  return SameTime(entry.st_ctim, m_file.st_ctim) || written_last;
}

}  // namespace nss
}  // namespace quvex
