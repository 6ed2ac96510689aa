// VolumeFiles: the effects of each listing, the readings and lookups of each
// change, and the follow-up of the files renames have moved.
#include "nss/daemon/volume_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/qx_beneath.h"
#include "nss/daemon/file_events.h"
#include "nss/daemon/modifier.h"
#include "nss/policy/request_origin.h"

namespace quvex {
namespace nss {

namespace {

// Whose the file at `path` on the volume is, for the bound of followed
// files: the user NSS named as its modifier; when NSS named nobody (a failed
// lookup, a name no request can carry), its owner's uid, reached as the
// worker will reach it, without following a link (a link on the way would
// let a user's files pass for another's); empty when nobody can be told.
std::string FileOwner(const std::string& volume_path, const std::string& path,
                      const std::string& modifier) {
  if (!modifier.empty()) return "user " + modifier;
  const base::Descriptor file = base::OpenBeneath(volume_path, path, O_PATH);
  struct stat status;
  if (!file.IsValid() || ::fstat(file.Get(), &status) != 0) return std::string();
  return "uid " + std::to_string(status.st_uid);
}

}  // namespace

constexpr std::chrono::seconds VolumeFiles::kFollowedFileLifetime;

VolumeFiles::VolumeFiles(const std::string& volume_path, size_t followed_limit)
    : m_volume_path(volume_path),
      m_followed(std::make_shared<FollowedFiles>(volume_path, followed_limit, kFollowedFileLifetime)),
      m_readings(volume_path) {}

VolumeFiles::~VolumeFiles() {
  ReleaseListed();
  for (const FollowedFiles::Move& move : m_moves) m_followed->Release(move.file);
}

void VolumeFiles::BeginPass() { m_followed->BeginPass(); }

void VolumeFiles::BeginListing(const rapidxml::xml_node<>* events) {
  ReleaseListed();
  for (const rapidxml::xml_node<>* file = events->first_node("file"); file != nullptr;
       file = file->next_sibling("file")) {
    const EventEffect effect = PeekFileEvent(file);
    switch (effect.kind) {
      case EventEffect::Kind::kChange:
        // Also in the stop's last pass, which names a file where the renames
        // listed after its change have put it.
        m_listed.emplace_back(file, m_followed->Listed(effect.name));
        break;
      case EventEffect::Kind::kDeletion:
        m_followed->Deleted(effect.name, false);
        break;
      case EventEffect::Kind::kDirectoryDeletion:
        m_followed->Deleted(effect.name, true);
        break;
      case EventEffect::Kind::kDirectoryRename:
        m_followed->Renamed(effect.name, effect.new_name);
        break;
      case EventEffect::Kind::kNone:
        break;
    }
  }
}

void VolumeFiles::Check(const rapidxml::xml_node<>* file, const std::string& name, uint64_t size,
                        const FileHandler& handler) {
  FollowedFile* followed = nullptr;
  for (size_t at = m_next_listed; at < m_listed.size(); ++at) {
    if (m_listed[at].first != file) continue;
    followed = m_listed[at].second;
    m_listed[at].second = nullptr;
    m_next_listed = at + 1;
    break;
  }
  if (followed == nullptr) {
    CheckNames(nullptr, {name}, size, handler);
    return;
  }
  const std::vector<std::string> names = m_followed->NamesToCheck(followed, name, size);
  try {
    CheckNames(followed, names, size, handler);
  } catch (...) {
    m_followed->Release(followed);
    throw;
  }
  m_followed->Release(followed);
}

void VolumeFiles::EndListing() {
  ReleaseListed();
  // A directory may be renamed before the next names come.
  m_readings.Forget();
}

void VolumeFiles::ReleaseListed() {
  for (const auto& listed : m_listed) {
    if (listed.second != nullptr) m_followed->Release(listed.second);
  }
  m_listed.clear();
  m_next_listed = 0;
}

void VolumeFiles::CheckNames(FollowedFile* followed, const std::vector<std::string>& names,
                             uint64_t size, const FileHandler& handler, const std::string& covered) {
  std::exception_ptr failure;
  std::exception_ptr gone;
  NameReadings::File gone_file;
  bool handed = false;
  std::vector<std::string> checked;  // a name's readings are few
  if (!covered.empty()) checked.push_back(covered);
  for (const std::string& name : names) {
    std::vector<NameReadings::File> files;
    try {
      // Each search may wait on the volume, once per name, and a user
      // decides how many names a stop has to name.
      if (m_naming_only && m_stop_naming && NameReadings::HasOtherReadings(name) &&
          !m_stop_naming->TimeLeft()) {
        files = {NameReadings::File{VolumeFilePath(m_volume_path, name), size}};
        m_stop_naming->CountUnsearched();
      } else {
        files = m_readings.Files(name, size);
      }
    } catch (const std::exception&) {
      if (!failure) failure = std::current_exception();
      continue;
    }
    for (const NameReadings::File& file : files) {
      if (std::find(checked.begin(), checked.end(), file.path) != checked.end()) continue;
      checked.push_back(file.path);
      try {
        const std::string modifier =
            m_naming_only ? std::string() : GetModifierNameForCheck(file.path);
        // Whose place it takes while followed; an empty file takes none,
        // and nobody follows what the stop's last pass only names.
        if (followed != nullptr && file.size != 0 && !m_naming_only) {
          const std::string owner = FileOwner(m_volume_path, file.path, modifier);
          if (!owner.empty()) m_followed->OwnedBy(followed, owner);
        }
        handler(file.path, file.size, modifier,
                followed == nullptr || m_naming_only
                    ? nullptr
                    : m_followed->Origin(followed, file.path, file.size));
        handed = true;
      } catch (const FileGoneError&) {
        if (!gone) {
          gone = std::current_exception();
          gone_file = file;
        }
      } catch (const std::exception&) {
        if (!failure) failure = std::current_exception();
      }
    }
  }
  // Nothing at one name is no fault where the file was found at another:
  // a rename moved it from the name it was listed with.
  if (gone && !handed) {
    if (followed != nullptr) m_followed->Gone(followed, gone_file.path, gone_file.size);
    if (!failure) failure = gone;
  }
  if (failure) std::rethrow_exception(failure);
}

bool VolumeFiles::Unchanged(const std::string& name, const FileIdentity& identity) const {
  std::string path;
  try {
    path = VolumeFilePath(m_volume_path, name);
  } catch (const std::exception&) {
    return false;
  }
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         FileIdentity::Of(status) == identity;
}

void VolumeFiles::FollowUp(bool listed_all, const FileHandler& handler,
                           const std::function<void(const std::exception&)>& report,
                           const std::function<bool()>& halted) {
  // A user's renames decide how many files follow (each with a lookup): a
  // stop or a reload must not wait for them all.
  for (FollowedFiles::Move& move : m_followed->TakeMoves()) m_moves.push_back(std::move(move));
  while (!m_moves.empty() && !halted()) {
    const FollowedFiles::Move move = std::move(m_moves.front());
    m_moves.pop_front();
    // Its last check reached it, and the very file that check saw stands
    // where a rename put it, unchanged: nothing new to check there, nor at
    // the other names the rename may have given it.
    if (move.reached && std::any_of(move.names.begin(), move.names.end(), [&](const std::string& name) {
          return Unchanged(name, move.identity);
        })) {
      m_followed->Release(move.file);
      continue;
    }
    try {
      // A request that moved with the file opens its first reading; a rename
      // to a name read otherwise (a backslash in a directory's name) leaves
      // the file at another reading, checked here.
      CheckNames(move.file, move.names, move.size, handler, move.opened_by_request);
    } catch (const std::exception& e) {
      report(e);
    }
    m_followed->Release(move.file);
  }
  // Missed where a worker opened them, now followed where the renames
  // listed since put them: queued again there, without a lookup.
  for (const request_t& missed : m_followed->TakeMissed()) {
    try {
      handler(missed->m_origin->CurrentPath(*missed), missed->m_size, missed->m_modifier,
              m_naming_only ? nullptr : missed->m_origin);
    } catch (const std::exception& e) {
      report(e);
    }
  }
  m_followed->Settle(listed_all);
  m_readings.Forget();
}

}  // namespace nss
}  // namespace quvex
