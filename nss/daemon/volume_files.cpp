// VolumeFiles: the renames of each listing, and the readings and lookups of
// each file event.
#include "nss/daemon/volume_files.h"

#include <exception>

#include "nss/daemon/file_events.h"
#include "nss/daemon/modifier.h"

namespace quvex {
namespace nss {

VolumeFiles::VolumeFiles(const std::string& volume_path)
    : m_renames(kRenameHistory), m_readings(volume_path) {}

void VolumeFiles::BeginListing(const rapidxml::xml_node<>* events) {
  m_listed_renames.clear();
  m_renames_passed = 0;
  m_listing_start = m_renames.End();
  for (const rapidxml::xml_node<>* file = events->first_node("file"); file != nullptr;
       file = file->next_sibling("file")) {
    DirectoryRename rename;
    if (!ReadDirectoryRename(file, &rename)) continue;
    m_renames.Add(rename.from, rename.to);
    m_listed_renames.push_back(file);
  }
}

uint64_t VolumeFiles::Position(const rapidxml::xml_node<>* file) {
  if (m_renames_passed < m_listed_renames.size() && m_listed_renames[m_renames_passed] == file) {
    ++m_renames_passed;
  }
  return m_listing_start + m_renames_passed;
}

void VolumeFiles::EndListing() {
  m_listed_renames.clear();
  m_renames.Trim();
  // A directory may be renamed before the next names come.
  m_readings.Forget();
}

void VolumeFiles::Check(const std::string& name, uint64_t size, uint64_t position,
                        const FileHandler& handler) {
  std::exception_ptr failure;
  for (const NameReadings::File& file : m_readings.Files(m_renames.Map(name, position), size)) {
    try {
      handler(file.path, file.size, GetModifierNameForCheck(file.path));
    } catch (const std::exception&) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace nss
}  // namespace quvex
