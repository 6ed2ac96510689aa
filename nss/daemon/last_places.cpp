// LastPlaces: the names noted when a volume's following ended, and the
// paths they give.
#include "nss/daemon/last_places.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "nss/daemon/file_events.h"
#include "nss/daemon/name_readings.h"

namespace quvex {
namespace nss {

namespace {

// A linear search keeps each path at the place it was first added. That order is the order PathsOf
// returns.
void AddOnce(std::vector<std::string>* paths, std::string path) {
  if (std::find(paths->begin(), paths->end(), path) == paths->end()) paths->push_back(std::move(path));
}

}  // namespace

void LastPlaces::Note(const void* file, std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_names[file] = std::move(names);
}

void LastPlaces::NoteStanding(dev_t device, ino_t inode, const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  AddOnce(&m_standing[std::make_pair(device, inode)], path);
}

// Both records are copied under the mutex, and the volume is then read without it. Standing paths
// come first, then every reading of the current name, then one path per other name. For example,
// with standing {"/v/a"} and names {"x","y"}, the result is "/v/a", then the readings of "x", then
// the path of "y", with each path listed once.
std::vector<std::string> LastPlaces::PathsOf(const void* file, dev_t device, ino_t inode) const {
  std::vector<std::string> names;
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto standing = m_standing.find(std::make_pair(device, inode));
    if (standing != m_standing.end()) paths = standing->second;
    const auto found = m_names.find(file);
    if (found != m_names.end()) names = found->second;
  }
  for (size_t index = 0; index < names.size(); ++index) {
    try {
      if (index == 0) {
        NameReadings readings(m_volume_path);
        for (NameReadings::File& reading : readings.Files(names.front(), 0)) AddOnce(&paths, std::move(reading.path));
      } else {
        AddOnce(&paths, VolumeFilePath(m_volume_path, names[index]));
      }
    } catch (const std::exception&) {
      // A name that leaves the volume has no place on it.
    }
  }
  return paths;
}

}  // namespace nss
}  // namespace quvex
