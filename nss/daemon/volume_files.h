// VolumeFiles: from the file events listed on one volume to the files to
// check, wherever the volume's directory renames have moved them since.
//
// A listing comes in two steps: all its elements at once (BeginListing),
// whose directory renames join the volume's DirectoryRenames, then each
// element in order as the volume handles it (Position). A file event's name
// is mapped through the renames listed after it (Check), and every reading
// of the mapped name that exists (NameReadings) gets its own modifier lookup
// and goes to the file handler.
//
// What it keeps is bounded: kRenameHistory directory renames. A pass without
// a directory rename costs nothing beyond the readings of the names
// (name_readings.h).
//
// Thread-safety: requires external synchronization (the collector thread).
#ifndef QUVEX_NSS_DAEMON_VOLUME_FILES_H_
#define QUVEX_NSS_DAEMON_VOLUME_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <rapidxml/rapidxml.hpp>

#include "nss/daemon/directory_renames.h"
#include "nss/daemon/name_readings.h"

namespace quvex {
namespace nss {

class VolumeFiles {
 public:
  // (full path of the file, size in bytes, modifier's short name).
  typedef boost::function<void(const std::string&, uint64_t, const std::string&)> FileHandler;

  static constexpr size_t kRenameHistory = 10000;

  // `volume_path`: the volume's directory (mount directory + name).
  explicit VolumeFiles(const std::string& volume_path);

  // A listing's "listFileEvents" element: its directory renames, in order.
  void BeginListing(const rapidxml::xml_node<>* events);
  // Called for every "file" element of the listing, in order, before it is
  // handled: the position of the files it names in the rename history.
  uint64_t Position(const rapidxml::xml_node<>* file);
  // The listing has been handled.
  void EndListing();

  // The file listed as `name` (NSS form) at `position`, of `size` bytes:
  // each existing reading of its name, mapped through the renames listed
  // since, goes to `handler` after its modifier lookup (GetModifierNameForCheck).
  // Every reading has its turn; the first failure is thrown afterwards (the
  // readings' own error, a lookup's, the handler's).
  void Check(const std::string& name, uint64_t size, uint64_t position,
             const FileHandler& handler);

 private:
  DirectoryRenames m_renames;
  NameReadings m_readings;
  // The listing being handled: its directory rename elements, how many of
  // them came before the element in hand, and the position of the first.
  std::vector<const rapidxml::xml_node<>*> m_listed_renames;
  size_t m_renames_passed = 0;
  uint64_t m_listing_start = 0;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_VOLUME_FILES_H_
