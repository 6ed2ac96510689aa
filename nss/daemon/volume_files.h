// VolumeFiles: from the file events listed on one volume to the files to
// check, wherever the volume's directory renames have moved them since.
//
// A listing comes in two steps: all its elements at once (BeginListing),
// whose directory renames join the volume's DirectoryRenames, then each
// element in order as the volume handles it (Position). A file event's name
// is mapped through the renames listed after it (Check); every reading of
// the mapped name that exists (NameReadings) gets its own modifier lookup
// and goes to the file handler with its origin (ListedFile), and a reading
// whose file the lookup finds gone is kept in the volume's GoneFiles, where
// the check workers put the files they find gone too. After each pass
// (FollowGoneFiles) the gone files that a rename listed since has moved are
// checked anew where they now are; the others wait or are forgotten
// (gone_files.h).
//
// What it keeps is bounded: kRenameHistory directory renames (more listed
// since a file was listed drop it with a WARN line) and kGoneFiles files
// for at most kGoneFileLifetime. A pass without a directory rename costs
// nothing beyond the readings of the names (name_readings.h).
//
// Thread-safety: requires external synchronization (the collector thread);
// the GoneFiles it holds is shared with the workers through the requests'
// origins, and is safe for concurrent use.
#ifndef QUVEX_NSS_DAEMON_VOLUME_FILES_H_
#define QUVEX_NSS_DAEMON_VOLUME_FILES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <rapidxml/rapidxml.hpp>

#include "nss/daemon/directory_renames.h"
#include "nss/daemon/gone_files.h"
#include "nss/daemon/name_readings.h"
#include "nss/policy/request_origin.h"

namespace quvex {
namespace nss {

class VolumeFiles {
 public:
  // (full path of the file, size in bytes, modifier's short name, origin).
  typedef boost::function<void(const std::string&, uint64_t, const std::string&,
                               const std::shared_ptr<RequestOrigin>&)>
      FileHandler;

  static constexpr size_t kRenameHistory = 10000;
  static constexpr size_t kGoneFiles = 10000;
  static constexpr std::chrono::seconds kGoneFileLifetime{300};

  // `volume_path`: the volume's directory (mount directory + name).
  explicit VolumeFiles(const std::string& volume_path);

  // A pass of the volume begins.
  void BeginPass();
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
  // readings' own error, a lookup's, the handler's), a gone file kept.
  void Check(const std::string& name, uint64_t size, uint64_t position,
             const FileHandler& handler);

  // While on, the files go to the handler with an empty modifier and
  // without a lookup: the stop's last pass only names them.
  void SetNamingOnly(bool on) { m_naming_only = on; }

  // After the pass (`listed_all`: it listed every closed epoch): the gone
  // files moved by a rename are checked where they are; failures go to
  // `report`, one call each.
  void FollowGoneFiles(bool listed_all, const FileHandler& handler,
                       const std::function<void(const std::exception&)>& report);

 private:
  // Check for a name already mapped up to the last rename listed.
  void CheckMapped(const std::string& name, uint64_t size, const FileHandler& handler);

  DirectoryRenames m_renames;
  NameReadings m_readings;
  std::shared_ptr<GoneFiles> m_gone;
  uint64_t m_pass = 0;
  bool m_naming_only = false;
  // The listing being handled: its directory rename elements, how many of
  // them came before the element in hand, and the position of the first.
  std::vector<const rapidxml::xml_node<>*> m_listed_renames;
  size_t m_renames_passed = 0;
  uint64_t m_listing_start = 0;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_VOLUME_FILES_H_
