// ReleasedDirectories: the places left to walk, rewritten by each rename
// listed, and read one directory at a time beneath the volume.
#include "nss/daemon/released_directories.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <iterator>
#include <memory>

#include "base/qx_beneath.h"
#include "base/qx_descriptor.h"
#include "base/qx_log.h"
#include "nss/daemon/nss_name.h"

namespace quvex {
namespace nss {

namespace {

// How the path `path` stands to the path `above`. The first readings of the
// names listed hold no backslash, but a directory the walk found may: a
// rename listed with a backslash between two components may have been of
// that one.
enum class Relation {
  kApart,
  kSurely,  // at or below it
  kMaybe,   // at or below it where a backslash is read as a separator
};

Relation RelationTo(const std::string& path, const std::string& above) {
  if (path.size() < above.size()) return Relation::kApart;
  Relation relation = Relation::kSurely;
  for (size_t i = 0; i <= above.size() && i < path.size(); ++i) {
    // What follows `above` in `path` must begin another component.
    const char wanted = i == above.size() ? '/' : above[i];
    if (path[i] == wanted) continue;
    const bool separators = (path[i] == '/' || path[i] == '\\') && (wanted == '/' || wanted == '\\');
    if (!separators) return Relation::kApart;
    relation = Relation::kMaybe;
  }
  return relation;
}

void WriteDebug(const std::string& line) {
  if (base::Log.IsDebugEnabled()) base::Log.Write(base::kLogDebug, line.c_str());
}

}  // namespace

ReleasedDirectories::ReleasedDirectories(const std::string& volume_path, size_t limit)
    : m_base(JoinVolumePath(volume_path, std::string())), m_limit(limit) {}

void ReleasedDirectories::Renamed(const std::string& from, const std::string& to, bool released,
                                  const std::function<bool()>& stayed,
                                  const std::function<std::vector<std::string>()>& elsewhere) {
  // The volume's top is never renamed, and a name outside it renames
  // nothing on it.
  if (from.size() <= m_base.size() || to.size() <= m_base.size()) return;
  bool asked = false;
  bool stays = false;
  const auto may_have_stayed = [&] {
    if (!asked) stays = stayed();
    asked = true;
    return stays;
  };
  bool looked = false;
  std::vector<std::string> others;
  const auto other_places = [&]() -> const std::vector<std::string>& {
    if (!looked && elsewhere) others = elsewhere();
    looked = true;
    return others;
  };
  for (Walk& walk : m_walks) {
    std::vector<Place> made;
    for (Place& place : walk.places) {
      const Relation relation = RelationTo(place.path, from);
      if (relation == Relation::kApart) {
        // A directory renamed from below a place not read yet: its files
        // are the walk's wherever it went.
        if (!place.read && from.size() > place.path.size() &&
            RelationTo(from, place.path) != Relation::kApart) {
          Place out;
          out.path = to;
          made.push_back(std::move(out));
        }
        continue;
      }
      const std::string below = place.path.substr(from.size());
      for (const std::string& other : other_places()) made.push_back(MovedTo(place, other + below));
      const std::string now = to + below;
      if (relation == Relation::kSurely && !may_have_stayed()) {
        place = MovedTo(place, now);
        continue;
      }
      made.push_back(MovedTo(place, now));
    }
    if (RelationTo(walk.directory, from) == Relation::kSurely && !may_have_stayed()) {
      walk.directory = to + walk.directory.substr(from.size());
    }
    for (Place& place : made) {
      if (!place.read && Covered(place.path)) continue;
      AddMade(&walk, std::move(place));
    }
  }
  if (!released) return;
  // A walk not read yet that surely holds the new name's first reading
  // holds none of its other readings: each is looked at for itself.
  Walk walk;
  walk.directory = to;
  const auto start_at = [this, &walk](const std::string& path) {
    if (Covered(path)) return;
    walk.places.emplace_back();
    walk.places.back().path = path;
  };
  start_at(to);
  for (const std::string& other : other_places()) start_at(other);
  if (!walk.places.empty()) m_walks.push_back(std::move(walk));
}

ReleasedDirectories::Place ReleasedDirectories::MovedTo(const Place& place, const std::string& path) {
  Place moved = place;
  moved.path = path;
  moved.missed = 0;
  if (moved.read_empty != 0) {
    // Read empty, maybe where a rename not listed then had put another
    // directory: read again where this one puts it.
    moved.read = false;
    moved.read_empty = 0;
  }
  return moved;
}

void ReleasedDirectories::AddMade(Walk* walk, Place place) {
  if (walk->cut) return;
  if (walk->made == m_limit) {
    Cut(walk);
    return;
  }
  ++walk->made;
  walk->places.push_back(std::move(place));
}

void ReleasedDirectories::Cut(Walk* walk) {
  if (walk->cut) return;
  walk->cut = true;
  if (base::Log.IsWarnEnabled()) {
    const std::string line = "[" + walk->directory +
                             "] - renamed out of the paths not scanned: only its first " +
                             std::to_string(m_limit) + " files are checked";
    base::Log.Write(base::kLogWarn, line.c_str());
  }
}

bool ReleasedDirectories::Covered(const std::string& path) const {
  for (const Walk& walk : m_walks) {
    for (const Place& place : walk.places) {
      // Read as it is: a backslash in a name the walk found is a character.
      if (!place.read && !walk.cut && RelationTo(path, place.path) == Relation::kSurely) return true;
    }
  }
  return false;
}

void ReleasedDirectories::Settle(bool listed_all) {
  for (auto walk = m_walks.begin(); walk != m_walks.end();) {
    for (auto place = walk->places.begin(); place != walk->places.end();) {
      if (place->read_empty != 0 && place->read_empty != m_pass) {
        place = listed_all ? walk->places.erase(place) : std::next(place);
      } else if (place->missed == 0 || place->missed == m_pass) {
        ++place;
      } else if (listed_all) {
        WriteDebug("[" + place->path +
                   "] - renamed out of the paths not scanned: not found where the renames listed put it");
        place = walk->places.erase(place);
      } else {
        place->missed = 0;
        ++place;
      }
    }
    walk = walk->places.empty() ? m_walks.erase(walk) : std::next(walk);
  }
}

bool ReleasedDirectories::Next(const std::function<bool()>& may_read, File* file) {
  for (auto walk = m_walks.begin(); walk != m_walks.end();) {
    for (auto place = walk->places.begin(); place != walk->places.end();) {
      if (!place->read) {
        if (walk->cut) {
          place = walk->places.erase(place);
          continue;
        }
        if (place->missed != 0 || !may_read()) {
          ++place;
          continue;
        }
        const Reading reading = Read(&*walk, &*place);
        if (reading == Reading::kNothing) {
          place = walk->places.erase(place);
          continue;
        }
        if (reading == Reading::kMissed) {
          place->missed = m_pass;
          ++place;
          continue;
        }
      }
      if (place->next < place->files.size()) {
        const std::pair<std::string, uint64_t>& entry = place->files[place->next++];
        file->path = place->path + "/" + entry.first;
        file->name = "/" + file->path.substr(m_base.size());
        file->size = entry.second;
        return true;
      }
      if (place->read_empty != 0) {
        // Kept until a pass that lists everything before the read says no
        // rename moved it (Settle).
        ++place;
        continue;
      }
      place = walk->places.erase(place);
    }
    walk = walk->places.empty() ? m_walks.erase(walk) : std::next(walk);
  }
  return false;
}

ReleasedDirectories::Reading ReleasedDirectories::Read(Walk* walk, Place* place) {
  base::Descriptor opened = base::OpenBeneath(m_base, place->path, O_RDONLY | O_DIRECTORY);
  // A link in its place holds nothing to walk; any other failure (gone, a
  // rename not listed yet) is looked at again once the next listing is in.
  if (!opened.IsValid()) return errno == ELOOP ? Reading::kNothing : Reading::kMissed;
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(opened.Get()), closedir);
  if (!entries) return Reading::kMissed;
  const int fd = opened.Release();  // closedir closes it
  place->read = true;
  place->read_empty = m_pass;
  while (const dirent* entry = readdir(entries.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    place->read_empty = 0;
    struct stat status;
    if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      walk->places.emplace_back();
      walk->places.back().path = place->path + "/" + entry->d_name;
    } else if (S_ISREG(status.st_mode)) {
      if (walk->found == m_limit) {
        Cut(walk);
        break;
      }
      ++walk->found;
      place->files.emplace_back(entry->d_name, static_cast<uint64_t>(status.st_size));
    }
  }
  return Reading::kRead;
}

std::vector<std::string> ReleasedDirectories::Unread() const {
  std::vector<std::string> directories;
  for (const Walk& walk : m_walks) {
    for (const Place& place : walk.places) {
      if (!place.read && !walk.cut) {
        directories.push_back(walk.directory);
        break;
      }
    }
  }
  return directories;
}

}  // namespace nss
}  // namespace quvex
