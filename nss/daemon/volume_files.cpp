// VolumeFiles: the renames of each listing, the readings and lookups of each
// file event, and the follow-up of the files found gone.
#include "nss/daemon/volume_files.h"

#include <utility>

#include "base/qx_log.h"
#include "nss/daemon/file_events.h"
#include "nss/daemon/modifier.h"

namespace quvex {
namespace nss {

constexpr std::chrono::seconds VolumeFiles::kGoneFileLifetime;

VolumeFiles::VolumeFiles(const std::string& volume_path)
    : m_renames(kRenameHistory),
      m_readings(volume_path),
      m_gone(std::make_shared<GoneFiles>(kGoneFiles, kGoneFileLifetime)) {}

void VolumeFiles::BeginPass() { m_pass = m_gone->BeginPass(); }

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
  CheckMapped(m_renames.Map(name, position), size, handler);
}

void VolumeFiles::CheckMapped(const std::string& name, uint64_t size,
                              const FileHandler& handler) {
  const uint64_t position = m_renames.End();
  std::exception_ptr failure;
  for (const NameReadings::File& file : m_readings.Files(name, size)) {
    try {
      const std::string modifier =
          m_naming_only ? std::string() : GetModifierNameForCheck(file.path);
      handler(file.path, file.size, modifier, std::make_shared<ListedFile>(name, position, m_gone));
    } catch (const FileGoneError&) {
      m_gone->Add(CheckRequest(file.path, file.size, std::string()), name, position);
      if (!failure) failure = std::current_exception();
    } catch (const std::exception&) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void VolumeFiles::FollowGoneFiles(bool listed_all, const FileHandler& handler,
                                  const std::function<void(const std::exception&)>& report) {
  std::vector<GoneFiles::Entry> waiting;
  for (GoneFiles::Entry& entry : m_gone->Take()) {
    if (!m_renames.Covers(entry.position)) {
      GoneFiles::Report(entry, base::kLogWarn,
                        "more directory renames were listed since than are kept");
      continue;
    }
    const std::string moved = m_renames.Map(entry.name, entry.position);
    if (moved != entry.name) {
      try {
        CheckMapped(moved, entry.size, handler);
      } catch (const std::exception& e) {
        report(e);
      }
      continue;
    }
    // Every rename recorded before it came has been listed: none moved it.
    if (listed_all && entry.pass < m_pass) {
      GoneFiles::Report(entry, base::kLogDebug, "no directory rename moved it");
      continue;
    }
    waiting.push_back(std::move(entry));
  }
  m_gone->PutBack(std::move(waiting));
  m_readings.Forget();
}

}  // namespace nss
}  // namespace quvex
