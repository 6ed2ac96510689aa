// NameWay: a file's way beneath its volume, and whether a rename touched it.
#include "nss/policy/name_way.h"

#include <fcntl.h>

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

}  // namespace

NameWay::NameWay(const ScannedFile& file) : m_relative(file.Where().Relative()) {
  std::string leaf;
  if (!file.Where().OpenWay(&m_directories, &leaf)) return;
  // The base is the administrator's: no user renames it, and a change of
  // its entries moves nothing on the way unless the directory below leaves
  // its entry, which that directory's own change time shows.
  m_changed.reserve(m_directories.size() - 1);
  for (size_t i = 1; i < m_directories.size(); ++i) {
    struct stat status;
    if (fstat(m_directories[i].Get(), &status) != 0) return;
    m_changed.push_back(status.st_ctim);
  }
  if (fstatat(m_directories.back().Get(), leaf.c_str(), &m_entry, AT_SYMLINK_NOFOLLOW) != 0) return;
  m_leads_to_file = SameInode(m_entry, file.OpenedStatus());
}

bool NameWay::Unchanged() const {
  if (!m_leads_to_file) return false;
  for (size_t i = 1; i < m_directories.size(); ++i) {
    struct stat status;
    if (fstat(m_directories[i].Get(), &status) != 0 || !SameTime(status.st_ctim, m_changed[i - 1])) return false;
  }
  // By the name, from the base, as quvexd resolves it: held directories
  // that a rename has taken elsewhere still hold the file.
  struct stat entry;
  if (fstatat(m_directories.front().Get(), m_relative.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameInode(entry, m_entry)) {
    return false;
  }
  // A write stamps the file's modification and change times alike: its data
  // changed, which NSS reports for a scan of its own, not its way.
  const bool written_last = !SameTime(entry.st_mtim, m_entry.st_mtim) && SameTime(entry.st_ctim, entry.st_mtim);
  return SameTime(entry.st_ctim, m_entry.st_ctim) || written_last;
}

}  // namespace nss
}  // namespace quvex
