// NameReadings: the search through the readings of an event name's
// backslashes, place by place beneath the volume.
#include "nss/daemon/name_readings.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "base/qx_beneath.h"
#include "base/qx_log.h"
#include "nss/daemon/nss_name.h"

namespace quvex {
namespace nss {

namespace {

// What the search passes by: nothing stands there (or not a directory where
// one is looked for), or a link, which is never followed.
bool IsAbsence(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

}  // namespace

constexpr size_t NameReadings::kCachedDirectories;
constexpr size_t NameReadings::kListedEntries;
constexpr size_t NameReadings::kPlacesLookedInto;
constexpr size_t NameReadings::kNamedFailures;

// One name's search: its components, the places entered and what was found.
struct NameReadings::Search {
  explicit Search(const NssName& searched) : name(searched) {
    backslash_from.assign(name.ComponentCount() + 1, false);
    for (size_t i = name.ComponentCount() - 1; i-- > 0;) {
      backslash_from[i] = !SlashBefore(i + 1) || backslash_from[i + 1];
    }
  }

  // Whether the separator before component i is a '/', always a separator.
  bool SlashBefore(size_t i) const { return name.SeparatorBefore(i) == '/'; }

  const NssName& name;
  // What is looked for: directories, else regular files.
  bool directories = false;
  // backslash_from[i]: some backslash separates two components from i on.
  std::vector<bool> backslash_from;
  // Files of the other readings, in the order found.
  std::vector<File> found;
  // The places entered: (directory beneath the volume, first component left,
  // first reading so far).
  std::set<std::tuple<std::string, size_t, bool>> entered;
  // Where the search stopped for want of places ("" when it did not): the
  // directory's path and the rest of the name.
  std::string stopped_at;
  // What could not be looked at, the first kNamedFailures, and how many.
  std::vector<std::string> failures;
  size_t failure_count = 0;

  bool Complete() const { return stopped_at.empty() && failure_count == 0; }

  // The components from `first` on, with the separators between them.
  std::string Rest(size_t first) const {
    std::string rest;
    for (size_t i = first; i < name.ComponentCount(); ++i) {
      if (i > first) rest += name.SeparatorBefore(i);
      rest += name.Component(i);
    }
    return rest;
  }
};

NameReadings::NameReadings(const std::string& volume_path) : m_volume_path(volume_path) {}

std::vector<NameReadings::File> NameReadings::Files(const std::string& name,
                                                    uint64_t listed_size) {
  const NssName parsed(name);
  if (!parsed.HasOtherReadings()) return {File{parsed.FirstReadingPath(m_volume_path), listed_size}};
  Search search(parsed);
  SearchAll(search);
  const bool complete = search.Complete();
  if (!complete) Warn(search, name);
  if (search.found.empty()) return {File{parsed.FirstReadingPath(m_volume_path), listed_size}};

  // The first reading as it always was: anything that stands there, also
  // through a link, is the worker's to accept or refuse. One that leaves the
  // volume has nothing there.
  std::vector<File> files;
  if (!parsed.LeavesVolume()) {
    const std::string first = parsed.FirstReadingPath(m_volume_path);
    struct stat status;
    if (::lstat(first.c_str(), &status) == 0) {
      files.push_back(File{first, static_cast<uint64_t>(status.st_size)});
    } else if ((errno != ENOENT && errno != ENOTDIR) || !complete) {
      files.push_back(File{first, listed_size});
    }
  }
  files.insert(files.end(), search.found.begin(), search.found.end());
  return files;
}

bool NameReadings::HasOtherReadings(const std::string& name) {
  return NssName(name).HasOtherReadings();
}

bool NameReadings::OtherReadingMayStand(const std::string& name) {
  const NssName parsed(name);
  if (!parsed.HasOtherReadings()) return false;
  Search search(parsed);
  SearchAll(search);
  return !search.found.empty() || !search.Complete();
}

std::vector<std::string> NameReadings::OtherDirectories(const std::string& name) {
  const NssName parsed(name);
  if (!parsed.HasOtherReadings()) return {};
  Search search(parsed);
  search.directories = true;
  SearchAll(search);
  std::vector<std::string> paths;
  for (File& found : search.found) paths.push_back(std::move(found.path));
  return paths;
}

void NameReadings::SearchAll(Search& search) {
  if (Open(search, "") != nullptr && Enter(search, "", 0, true)) Resolve(search, "", 0, true);
}

void NameReadings::Forget() {
  m_directories.clear();
  m_volume = Directory();
}

void NameReadings::Resolve(Search& search, const std::string& relative, size_t first,
                           bool first_reading) {
  // Its file before the places below it: a search cut short has looked at
  // the file of every place it entered.
  CheckLeaf(search, relative, first, first_reading);
  std::string component;
  for (size_t last = first; last + 1 < search.name.ComponentCount() && search.stopped_at.empty();
       ++last) {
    if (last > first) {
      if (search.SlashBefore(last)) break;
      component += '\\';
    }
    component += search.name.Component(last);
    // Longer ones cannot exist, and joining more components only lengthens it.
    if (component.size() > NAME_MAX) break;
    const bool first_here = first_reading && last == first;
    if (component.empty() || component == ".") {
      // A doubled separator, or ".": the same directory.
      if (Enter(search, relative, last + 1, first_here)) {
        Resolve(search, relative, last + 1, first_here);
      }
      continue;
    }
    // Below a directory of the first reading, only its own file is left
    // unless two of the components that follow are joined by a backslash.
    if (component == ".." || (first_here && !search.backslash_from[last + 1])) continue;
    const std::string child = relative + component + "/";
    if (search.entered.count(std::make_tuple(child, last + 1, first_here)) != 0) continue;
    // Kept open, or opened again when the places below the last component
    // made room for others.
    Directory* directory = Open(search, relative);
    if (directory == nullptr) return;
    if (last > first && !MayHold(*directory, component)) continue;
    if (Open(search, child, directory, component) != nullptr &&
        Enter(search, child, last + 1, first_here)) {
      Resolve(search, child, last + 1, first_here);
    }
  }
}

void NameReadings::CheckLeaf(Search& search, const std::string& relative, size_t first,
                             bool first_reading) {
  const size_t count = search.name.ComponentCount();
  // The first reading is looked at only once another one exists.
  if (first_reading && first + 1 == count) return;
  std::string leaf = search.name.Component(first);
  for (size_t i = first + 1; i < count && leaf.size() <= NAME_MAX; ++i) {
    if (search.SlashBefore(i)) return;
    leaf += '\\';
    leaf += search.name.Component(i);
  }
  if (leaf.size() > NAME_MAX || leaf.empty() || leaf == "." || leaf == "..") return;
  Directory* directory = Open(search, relative);
  if (directory == nullptr || (first + 1 < count && !MayHold(*directory, leaf))) return;
  struct stat status;
  if (fstatat(directory->fd.Get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (!IsAbsence(errno)) NoteFailure(search, "could not look at", relative + leaf, errno);
  } else if (search.directories ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode)) {
    search.found.push_back(File{JoinVolumePath(m_volume_path, relative + leaf),
                                static_cast<uint64_t>(status.st_size)});
  }
}

bool NameReadings::Enter(Search& search, const std::string& relative, size_t first,
                         bool first_reading) const {
  if (search.entered.count(std::make_tuple(relative, first, first_reading)) != 0) return false;
  if (search.entered.size() == kPlacesLookedInto) {
    search.stopped_at =
        JoinVolumePath(m_volume_path, relative) + " for \"" + search.Rest(first) + "\"";
    return false;
  }
  search.entered.emplace(relative, first, first_reading);
  return true;
}

bool NameReadings::Status(const std::string& path, struct stat* status) {
  const std::string base = JoinVolumePath(m_volume_path, std::string());
  const size_t slash = path.rfind('/');
  if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0 || slash + 1 == path.size()) {
    return false;
  }
  const Directory* directory = OpenKept(std::string());
  if (directory != nullptr && slash >= base.size()) {
    directory = OpenKept(path.substr(base.size(), slash + 1 - base.size()));
  }
  // What the lookup of the entry tells is enough: a volume that caches
  // nothing (FUSE, say) is not asked a second time for the file's status.
  struct statx found;
  if (directory == nullptr ||
      ::statx(directory->fd.Get(), path.c_str() + slash + 1, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_INO | STATX_UID | STATX_SIZE | STATX_MTIME, &found) != 0 ||
      S_ISLNK(found.stx_mode)) {
    return false;
  }
  *status = {};
  status->st_dev = makedev(found.stx_dev_major, found.stx_dev_minor);
  status->st_ino = found.stx_ino;
  status->st_mode = found.stx_mode;
  status->st_uid = found.stx_uid;
  status->st_size = static_cast<off_t>(found.stx_size);
  status->st_mtim.tv_sec = found.stx_mtime.tv_sec;
  status->st_mtim.tv_nsec = found.stx_mtime.tv_nsec;
  return true;
}

NameReadings::Directory* NameReadings::Open(Search& search, const std::string& relative,
                                            const Directory* parent,
                                            const std::string& component) {
  Directory* directory = OpenKept(relative, parent, component);
  if (directory == nullptr && (relative.empty() ? errno != ENOENT && errno != ENOTDIR : !IsAbsence(errno))) {
    NoteFailure(search, "could not look into", relative, errno);
  }
  return directory;
}

NameReadings::Directory* NameReadings::OpenKept(const std::string& relative, const Directory* parent,
                                                const std::string& component) {
  if (relative.empty()) {
    if (!m_volume.fd.IsValid()) {
      m_volume = Directory();
      m_volume.fd = base::OpenBaseDirectory(m_volume_path);
      if (!m_volume.fd.IsValid()) return nullptr;
    }
    return &m_volume;
  }
  const auto kept = std::find_if(m_directories.begin(), m_directories.end(),
                                 [&](const Directory& d) { return d.relative == relative; });
  if (kept != m_directories.end()) {
    m_directories.splice(m_directories.begin(), m_directories, kept);
    return &m_directories.front();
  }
  base::Descriptor fd =
      parent != nullptr
          ? base::OpenBeneath(parent->fd.Get(), component, O_PATH | O_DIRECTORY)
          : base::OpenBeneath(m_volume.fd.Get(), relative, O_PATH | O_DIRECTORY);
  if (!fd.IsValid()) return nullptr;
  // The parent, just used, is the most recent one: never the one closed.
  if (m_directories.size() >= kCachedDirectories) m_directories.pop_back();
  m_directories.emplace_front();
  Directory& directory = m_directories.front();
  directory.relative = relative;
  directory.fd = std::move(fd);
  return &directory;
}

void NameReadings::NoteFailure(Search& search, const char* what, const std::string& relative,
                               int error) const {
  if (search.failure_count++ < kNamedFailures) {
    search.failures.push_back(std::string(what) + " " + JoinVolumePath(m_volume_path, relative) +
                              ": " + std::strerror(error));
  }
}

void NameReadings::Warn(const Search& search, const std::string& name) const {
  if (!base::Log.IsWarnEnabled()) return;
  std::string line = "[" + name + "] on " + m_volume_path +
                     " - not every reading of the name was checked, only its first reading and the " +
                     std::to_string(search.found.size()) + " other files found";
  const char* next = ": ";
  if (!search.stopped_at.empty()) {
    line += next;
    line += "the search stopped after looking into " + std::to_string(kPlacesLookedInto) +
            " places, the most for one name, before " + search.stopped_at;
    next = "; ";
  }
  for (const std::string& failure : search.failures) {
    line += next;
    line += failure;
    next = "; ";
  }
  if (search.failure_count > search.failures.size()) {
    line += next;
    line += std::to_string(search.failure_count - search.failures.size()) + " more failures";
  }
  base::Log.Write(base::kLogWarn, line);
}

bool NameReadings::MayHold(Directory& directory, const std::string& name) {
  // One name is looked up by itself; from the second on, reading the
  // directory once costs less than a lookup per name.
  if (directory.names == Directory::Names::kAsked && directory.asked++ > 0) ReadNames(directory);
  if (directory.names != Directory::Names::kListed) return true;
  return directory.backslash_names.count(name) != 0;
}

void NameReadings::ReadNames(Directory& directory) {
  // Whatever ends the reading early leaves the names to be asked one by
  // one: a list that misses one would hide its file.
  directory.names = Directory::Names::kTooMany;
  base::Descriptor readable = base::ReopenDescriptor(directory.fd.Get(), O_RDONLY | O_DIRECTORY);
  if (!readable.IsValid()) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(readable.Get()), closedir);
  if (!entries) return;
  readable.Release();  // closedir closes it
  std::unordered_set<std::string> names;
  size_t count = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(entries.get());
    if (entry == nullptr) break;
    if (++count > kListedEntries) return;
    if (std::strchr(entry->d_name, '\\') != nullptr) names.insert(entry->d_name);
  }
  if (errno != 0) return;
  directory.backslash_names = std::move(names);
  directory.names = Directory::Names::kListed;
}

}  // namespace nss
}  // namespace quvex
