// VolumeFiles: the effects of each listing, the readings and lookups of each
// change, and the follow-up of the files renames have moved.
#include "nss/daemon/volume_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "base/qx_beneath.h"
#include "base/qx_log.h"
#include "nss/daemon/file_events.h"
#include "nss/daemon/gone_files.h"
#include "nss/daemon/modifier.h"
#include "nss/daemon/nss_name.h"
#include "nss/policy/request_origin.h"

namespace quvex {
namespace nss {

namespace {

// Whose the file at a path on the volume is, for the bound of followed
// files: the user NSS named as its modifier; when NSS named nobody (a failed
// lookup, a name no request can carry), its owner's uid (`status`, when
// `reached`: reached as the worker will reach it, without following a link,
// which would let a user's files pass for another's); empty when nobody can
// be told.
std::string FileOwner(const std::string& modifier, bool reached, const struct stat& status) {
  if (!modifier.empty()) return "user " + modifier;
  return reached ? "uid " + std::to_string(status.st_uid) : std::string();
}

std::string ErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

constexpr std::chrono::seconds VolumeFiles::kFollowedFileLifetime;
constexpr size_t VolumeFiles::kReleasedFiles;
constexpr std::chrono::seconds VolumeFiles::kReleasedTime;

VolumeFiles::VolumeFiles(const std::string& volume_path, size_t followed_limit,
                         const std::string& volume_name, ModifierLookup lookup)
    : m_volume_path(volume_path),
      m_lookup(lookup ? std::move(lookup) : ModifierLookup(GetModifierNameForCheck)),
      m_followed(std::make_shared<FollowedFiles>(volume_path, followed_limit, kFollowedFileLifetime,
                                                 FollowedFiles::Clock::now, volume_name)),
      m_readings(volume_path),
      m_released(volume_path, kReleasedFiles),
      m_deletions(volume_path) {}

VolumeFiles::~VolumeFiles() {
  ReleaseListed();
  for (const FollowedFiles::Move& move : m_moves) m_followed->Release(move.file);
  for (const NamedLater& later : m_named_later) m_followed->Release(later.file);
}

void VolumeFiles::BeginPass() {
  m_followed->BeginPass();
  m_released.BeginPass();
}

void VolumeFiles::BeginListing(const rapidxml::xml_node<>* events, const std::function<bool()>& stopping) {
  ReleaseListed();
  NoteRenamedDirectories(events);
  // A stop's looks share its time, which a user's deletions must not use up.
  const std::function<bool()> time_left = [this, &stopping] {
    return !(m_naming_only || (stopping && stopping())) || !m_stop_naming || m_stop_naming->TimeLeft();
  };
  LookAtDeletions(events, time_left);
  size_t at = 0;
  for (const rapidxml::xml_node<>* file = events->first_node("file"); file != nullptr;
       file = file->next_sibling("file"), ++at) {
    const EventEffect effect = PeekFileEvent(file);
    switch (effect.kind) {
      case EventEffect::Kind::kChange:
        // Also in the stop's last pass, which names a file where the renames
        // listed after its change have put it.
        m_listed.emplace_back(file, m_followed->Listed(effect.name));
        break;
      case EventEffect::Kind::kDeletion:
      case EventEffect::Kind::kDirectoryDeletion: {
        const bool directory = effect.kind == EventEffect::Kind::kDirectoryDeletion;
        if (m_followed->Follows(effect.name, directory) && DeletionCounts(effect.name, directory, at, time_left)) {
          m_followed->Deleted(effect.name, directory,
                              [this, &time_left, directory, at](const std::string& name, bool reached_otherwise) {
                                return MayStandElsewhere(name, directory, reached_otherwise, at, time_left);
                              });
        }
        break;
      }
      case EventEffect::Kind::kDirectoryRename:
        NoteReleased(effect.name, effect.new_name, at);
        // A request moves with its file only where the rename left nothing
        // behind at the first reading of the name: where something still
        // stands there, the name renamed may have been another reading's,
        // another user's, and the request stays for the file there.
        m_followed->Renamed(effect.name, effect.new_name,
                            [this, at](const std::string& name) { return NothingAt(name, at); });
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
    CheckNames(nullptr, {name}, size, handler, Following());
    return;
  }
  // The stop only names: not a file whose deletion was listed, nor one that
  // a check reached as it is now, and only where the renames listed put it.
  FollowedFiles::Seen seen;
  std::vector<std::string> names = m_followed->NamesToCheck(followed, name, size, m_naming_only ? &seen : nullptr);
  Following following;
  if (m_naming_only) {
    // A deletion listed where nothing stands at the name's one reading
    // leaves nothing to name; a name read otherwise may still lead to a file,
    // named where a look finds it.
    const bool one_reading = !NameReadings::HasOtherReadings(names.back());
    if (m_followed->IsDeleted(followed) && one_reading) {
      names.clear();
    } else if (seen.moved_away) {
      names.erase(names.begin());
    }
    following.seen = &seen;
    // Beyond the stop's time nothing is looked at: the file is named where
    // the renames listed by the end of the stop put it, its hold kept.
    if (m_stop_naming && !m_stop_naming->TimeLeft() && !names.empty()) {
      std::string listed_path;
      try {
        listed_path = VolumeFilePath(m_volume_path, name);
      } catch (const std::exception&) {
        // A name that leaves the volume has no place on it.
        m_followed->Release(followed);
        return;
      }
      // Its other readings go unsearched: it is named at its first reading.
      if (!one_reading) m_stop_naming->CountUnsearched();
      m_named_later.push_back(NamedLater{followed, size, std::move(listed_path)});
      return;
    }
  }
  try {
    CheckNames(followed, names, size, handler, following);
  } catch (...) {
    m_followed->Release(followed);
    throw;
  }
  m_followed->Release(followed);
}

void VolumeFiles::NoteReleased(const std::string& from, const std::string& to, size_t at) {
  std::string from_path;
  std::string to_path;
  try {
    from_path = VolumeFilePath(m_volume_path, from);
    to_path = VolumeFilePath(m_volume_path, to);
  } catch (const std::exception&) {
    return;  // a name that leaves the volume takes nothing out of it
  }
  // What lies below is what the paths leave out or take in: an entry of
  // them that ends with '/' names what is below a directory, not the
  // directory itself.
  const bool released = m_excluded && m_excluded(from_path + "/") && !m_excluded(to_path + "/");
  // Where something still stands at the first reading of the name renamed,
  // the directory renamed may have been another reading's: what is left to
  // walk there is walked there too.
  m_released.Renamed(from_path, to_path, released, [&] { return !NothingAt(from, at); },
                     [&] { return m_readings.OtherDirectories(to); });
}

void VolumeFiles::CheckReleased(bool listed_all, const FileHandler& handler,
                                const std::function<void(const std::exception&)>& report,
                                const std::function<bool()>& halted) {
  m_released.Settle(listed_all);
  if (m_released.Empty()) return;
  // A user's renames decide how many files are released, each with a
  // lookup: a pass gives them its time only, and the files listed
  // meanwhile are checked before the rest. The stop's last pass names them
  // without a lookup, and reads directories while the stop's time lasts.
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point until = Clock::now() + kReleasedTime;
  const auto go_on = [&] { return m_naming_only || (!halted() && Clock::now() < until); };
  const auto may_read = [&] {
    return m_naming_only ? !m_stop_naming || m_stop_naming->TimeLeft() : go_on();
  };
  ReleasedDirectories::File file;
  while (go_on() && m_released.Next(may_read, &file)) {
    // Back under the paths not scanned (a rename listed since, or a
    // directory excluded below): not looked up there.
    if (m_excluded && m_excluded(file.path)) continue;
    CheckReleasedFile(file, handler, report);
  }
  if (!m_naming_only || !base::Log.IsWarnEnabled()) return;
  for (const std::string& directory : m_released.Unread()) {
    const std::string line = "[" + directory +
                             "] - renamed out of the paths not scanned: no time left at the stop to name "
                             "every file below it";
    base::Log.Write(base::kLogWarn, line.c_str());
  }
}

void VolumeFiles::CheckReleasedFile(const ReleasedDirectories::File& file, const FileHandler& handler,
                                    const std::function<void(const std::exception&)>& report) {
  try {
    if (m_naming_only) {
      // Found there just now: nothing to search, nobody to follow it; but
      // not named where a check reached it as it stands (one lstat, while
      // the stop's time lasts).
      if ((!m_stop_naming || m_stop_naming->TimeLeft()) && m_followed->CheckedAsItStands(nullptr, file.path)) {
        return;
      }
      handler(file.path, file.size, std::string(), nullptr);
      return;
    }
    FollowedFile* followed = m_followed->Listed(file.name);
    try {
      CheckNames(followed, m_followed->NamesToCheck(followed, file.name, file.size), file.size, handler,
                 Following());
    } catch (...) {
      m_followed->Release(followed);
      throw;
    }
    m_followed->Release(followed);
  } catch (const std::exception& e) {
    report(e);
  }
}

void VolumeFiles::NoteRenamedDirectories(const rapidxml::xml_node<>* events) {
  m_renamed_at.clear();
  m_renames.clear();
  size_t at = 0;
  for (const rapidxml::xml_node<>* file = events->first_node("file"); file != nullptr;
       file = file->next_sibling("file"), ++at) {
    const EventEffect effect = PeekFileEvent(file);
    if (effect.kind != EventEffect::Kind::kDirectoryRename) continue;
    m_renames.push_back(ListedRename{at, effect.name, effect.new_name});
    try {
      m_renamed_at[VolumeFilePath(m_volume_path, effect.name)] = at;
    } catch (const std::exception&) {
      // A name that leaves the volume took nothing from it.
    }
  }
}

std::string VolumeFiles::NameAfterLaterRenames(std::string name, size_t at) const {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  for (const ListedRename& rename : m_renames) {
    if (rename.at <= at || rename.from.size() >= name.size() || !separator(name[rename.from.size()])) continue;
    const bool leads_there = std::equal(rename.from.begin(), rename.from.end(), name.begin(), [&](char a, char b) {
      return a == b || (separator(a) && separator(b));
    });
    if (leads_there) name = rename.to + name.substr(rename.from.size());
  }
  return name;
}

bool VolumeFiles::NothingAt(const std::string& name, size_t at) const {
  std::string path;
  try {
    path = VolumeFilePath(m_volume_path, name);
  } catch (const std::exception&) {
    return true;
  }
  return !TakenAwayLater(path, at) && IsGoneFile(path);
}

bool VolumeFiles::TakenAwayLater(const std::string& path, size_t at) const {
  // Emptied, maybe, by a rename listed after the event that asks (one of
  // the name's directories, or the directory itself, renamed by another):
  // the listing is read once it has all happened.
  for (std::string above = path; above.size() > m_volume_path.size();) {
    const auto renamed = m_renamed_at.find(above);
    if (renamed != m_renamed_at.end() && renamed->second > at) return true;
    above.erase(above.rfind('/'));
  }
  return false;
}

void VolumeFiles::LookAtDeletions(const rapidxml::xml_node<>* events, const std::function<bool()>& time_left) {
  m_deletions.Clear();
  // Only a deletion that may count for a followed file at its turn is
  // looked at: of a name followed now, or one an event listed before it
  // may have made followed (a change of that name; for a directory, of any
  // name; any rename).
  std::unordered_set<std::string> changed;
  bool renamed = false;
  size_t at = 0;
  for (const rapidxml::xml_node<>* file = events->first_node("file"); file != nullptr;
       file = file->next_sibling("file"), ++at) {
    const EventEffect effect = PeekFileEvent(file);
    if (effect.kind == EventEffect::Kind::kChange) changed.insert(effect.name);
    if (effect.kind == EventEffect::Kind::kDirectoryRename) renamed = true;
    const bool directory = effect.kind == EventEffect::Kind::kDirectoryDeletion;
    if (effect.kind != EventEffect::Kind::kDeletion && !directory) continue;
    const NssName split(effect.name);
    // A file's name of one reading is asked about alone, where the tree
    // reads it otherwise (DeletionCounts): rarely.
    if ((!directory && !split.HasOtherReadings()) || split.LeavesVolume()) continue;
    const std::string path = split.FirstReadingPath(m_volume_path);
    if (TakenAwayLater(path, at)) continue;
    if (renamed || (directory ? !changed.empty() : changed.count(effect.name) != 0) ||
        m_followed->Follows(effect.name, directory)) {
      m_deletions.Add(path);
    }
  }
  m_deletions.Look(time_left);
}

bool VolumeFiles::DeletionCounts(const std::string& name, bool directory, size_t at,
                                 const std::function<bool()>& time_left) {
  // A name that leaves the volume has nothing on it.
  const NssName split(name);
  if (split.LeavesVolume()) return true;
  // A file's name of one reading, whose followed files have that reading
  // alone, names the file deleted, whatever stands there since: a file made
  // there is a change listed after it. Not a directory's: a name listed
  // below it with a backslash (\q\sub\f) may be a file of another directory
  // ("q\sub"), which the deletion of q leaves where it was.
  if (!directory && !split.HasOtherReadings() && m_followed->ReadOneWay(name)) return true;
  // The name may denote another reading's file or directory, another
  // user's, deleted while the followed one is still there: the deletion
  // counts only where nothing stands any more, at any reading of a file's
  // name (a rename listed later that took a reading's file away took its
  // first reading's place too).
  const std::string path = split.FirstReadingPath(m_volume_path);
  if (!TakenAwayLater(path, at)) {
    if (!m_deletions.NothingAt(path, time_left)) return false;
    return directory || !AnotherReadingMayStand(name, false, time_left);
  }
  // A rename listed after it took the place away: a file's name counts
  // where nothing stands where the file would be had it stayed, nor where
  // those renames would have put it, at any reading. Where the followed
  // file's name reads otherwise, it is looked for where later renames put
  // it all the same (FollowedFiles), but a miss there is then no failure.
  if (directory) return false;
  // The place itself first: its look is one of the listing's, which bound
  // how many deletions are followed through the renames after them.
  if (!m_deletions.NothingAt(path, time_left)) return false;
  const std::string moved_name = NameAfterLaterRenames(name, at);
  const NssName moved(moved_name);
  return !moved.LeavesVolume() && m_deletions.NothingAt(moved.FirstReadingPath(m_volume_path), time_left) &&
         !AnotherReadingMayStand(name, false, time_left) && !AnotherReadingMayStand(moved_name, false, time_left);
}

bool VolumeFiles::MayStandElsewhere(const std::string& name, bool below_deleted, bool reached_otherwise, size_t at,
                                    const std::function<bool()>& time_left) {
  const NssName split(name);
  if (split.LeavesVolume()) return false;
  // Below a directory deleted, the first reading leads nowhere. A file the
  // deletion reached through a node left behind was deleted at another
  // place than this one, which may have held it then if a rename listed
  // after the deletion took it away.
  const std::string path = split.FirstReadingPath(m_volume_path);
  return (!below_deleted && ((reached_otherwise && TakenAwayLater(path, at)) ||
                             !m_deletions.NothingAt(path, time_left))) ||
         AnotherReadingMayStand(name, true, time_left);
}

bool VolumeFiles::AnotherReadingMayStand(const std::string& name, bool charged,
                                         const std::function<bool()>& time_left) {
  if (!NameReadings::HasOtherReadings(name)) return false;
  return !time_left() || (charged && !m_deletions.TakeLook()) || m_readings.OtherReadingMayStand(name);
}

void VolumeFiles::NameWhereTheyAreNow(const FileHandler& handler) {
  std::vector<NamedLater> named;
  named.swap(m_named_later);
  std::exception_ptr failure;
  for (const NamedLater& later : named) {
    try {
      // A deletion listed since leaves nothing to name unlooked at.
      if (!m_followed->IsDeleted(later.file)) {
        const std::string path =
            m_followed->PathNow(later.file, later.listed_path, false, std::numeric_limits<uint64_t>::max());
        handler(path, later.size, std::string(), nullptr);
      }
    } catch (const std::exception&) {
      if (!failure) failure = std::current_exception();
    }
    m_followed->Release(later.file);
  }
  if (failure) std::rethrow_exception(failure);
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
                             uint64_t size, const FileHandler& handler, const Following& following) {
  std::exception_ptr failure;
  std::exception_ptr gone;
  NameReadings::File gone_file;
  bool handed = false;
  std::vector<std::string> looked;  // a name's readings are few
  if (!following.covered.empty()) looked.push_back(following.covered);
  const bool follow_up = following.checked != nullptr;
  // The stop names a file whose deletion was listed only where a look finds
  // it: the deletion counted where nothing stood at its readings.
  const bool deleted = m_naming_only && followed != nullptr && m_followed->IsDeleted(followed);
  static const std::vector<FileIdentity> kNone;
  const std::vector<FileIdentity>& checked =
      follow_up ? *following.checked : following.seen != nullptr ? following.seen->checked : kNone;
  const std::vector<FileIdentity>& in_hands =
      following.in_hands != nullptr ? *following.in_hands
                                    : following.seen != nullptr ? following.seen->in_hands : kNone;
  for (const std::string& name : names) {
    // Only the name listed with the change had its size listed: a rename
    // may have put another reading's file where the others are.
    const bool size_listed = !follow_up && &name == &names.front();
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
    // A file's other names are where renames, or the nodes they left
    // behind, say it may be: where nothing stands at the one reading there
    // is, no lookup is asked (a user's renames decide how many such names a
    // file has). The stop's last pass, which only names, asks nothing.
    if (&name != &names.front() && !m_naming_only && files.size() == 1 && IsGoneFile(files.front().path)) {
      continue;
    }
    if (followed != nullptr && !m_naming_only) NoteFirstReadingMissed(followed, name, files, size);
    for (NameReadings::File& file : files) {
      if (std::find(looked.begin(), looked.end(), file.path) != looked.end()) continue;
      looked.push_back(file.path);
      // A follow-up's file is checked with the size it has (the worker's
      // lines give that of the file it holds); only where a check counted or
      // a worker holds the file is it looked at here. The stop looks at what
      // it names while its time lasts, and names the rest unlooked at.
      const bool look = m_naming_only ? followed != nullptr && (!m_stop_naming || m_stop_naming->TimeLeft())
                                      : follow_up && (!checked.empty() || !in_hands.empty());
      if (deleted && !look) continue;
      if (look) {
        const Look found = OnDisk(followed, checked, in_hands, &file);
        // The very file checked or held, found where it is: the file is not
        // missed.
        handed = handed || found == Look::kCheckedThere || found == Look::kInHands;
        if (found != Look::kToCheck) continue;
      }
      try {
        const std::string modifier =
            m_naming_only ? std::string() : m_lookup(file.path);
        // Nobody follows what the stop's last pass only names.
        const bool following_it = followed != nullptr && !m_naming_only;
        // The file the lookup found: a request that moves with it opens that
        // file alone where a rename puts it.
        struct stat status = {};
        const bool reached = following_it && m_readings.Status(file.path, &status);
        // Whose place it takes while followed; an empty file takes none.
        if (following_it && file.size != 0) {
          const std::string owner = FileOwner(modifier, reached, status);
          if (!owner.empty()) m_followed->OwnedBy(followed, owner);
        }
        handler(file.path, file.size, modifier,
                following_it ? m_followed->Origin(followed, file.path, file.size, size_listed,
                                                  reached ? FileIdentity::Of(status) : FileIdentity())
                             : nullptr);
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
    if (followed == nullptr || m_naming_only) {
      if (!failure) failure = gone;
    } else {
      // Known gone already (its deletion listed there): the lookup's failure
      // stands as it is. Otherwise a rename not listed yet may have moved the
      // file, and its line waits until the file is known gone.
      const FollowedFiles::LookupMiss miss = m_followed->MissedByLookup(
          followed, gone_file.path, gone_file.size, MissedOwner(gone_file.path), ErrorText(gone), follow_up);
      if (miss == FollowedFiles::LookupMiss::kFailsNow && !failure) failure = gone;
      if (miss == FollowedFiles::LookupMiss::kWaits && base::Log.IsDebugEnabled()) {
        const std::string line = CheckRequest(gone_file.path, gone_file.size, std::string()).Describe() +
                                 " - not found by its lookup: checked where the renames listed next put it";
        base::Log.Write(base::kLogDebug, line.c_str());
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void VolumeFiles::NoteFirstReadingMissed(FollowedFile* followed, const std::string& name,
                                         const std::vector<NameReadings::File>& files, uint64_t size) {
  std::string first;
  try {
    first = VolumeFilePath(m_volume_path, name);
  } catch (const std::exception&) {
    return;  // a name that leaves the volume has no first reading on it
  }
  for (const NameReadings::File& file : files) {
    if (file.path == first) return;
  }
  // Another reading's file is another file: this one, at NSS's own
  // reading, was missed there, and a rename not listed yet may tell where
  // it went.
  m_followed->Gone(followed, first, size);
}

VolumeFiles::Look VolumeFiles::OnDisk(FollowedFile* followed, const std::vector<FileIdentity>& checked,
                                      const std::vector<FileIdentity>& in_hands, NameReadings::File* file) {
  struct stat status;
  if (::lstat(file->path.c_str(), &status) != 0) {
    // Nothing to check where nothing stands: a file a check reached and that
    // went since (its action removed it, or a user) is no failure, and the
    // stop names no place where nothing stands.
    const bool absent = errno == ENOENT || errno == ENOTDIR;
    return absent && (m_naming_only || !checked.empty()) ? Look::kNothingThere : Look::kToCheck;
  }
  if (!S_ISREG(status.st_mode)) return Look::kToCheck;
  // The very file a check reached stands there unchanged: nothing new to
  // check, and it is found there. Any other file is checked with the size
  // it has: a size listed was that of the name's file then, which may be
  // another's. A write its identity may hide is an event of its own, which
  // a pass checks; the stop, which only names, trusts an aged identity only.
  const FileIdentity identity = FileIdentity::Of(status);
  const auto reached = std::find(checked.begin(), checked.end(), identity);
  if (reached != checked.end() && (!m_naming_only || reached->aged)) {
    m_followed->Reached(followed, *reached, file->path);
    return Look::kCheckedThere;
  }
  // The stop names no file that a check reached as it stands, whichever
  // name led the check there.
  if (m_naming_only && m_followed->CheckedAs(followed, identity)) return Look::kCheckedThere;
  // Nor one a worker holds as it stands, whichever name led it there: that
  // worker checks it, or names it here.
  if (m_naming_only ? m_followed->HeldAs(identity, file->path)
                    : std::find(in_hands.begin(), in_hands.end(), identity) != in_hands.end()) {
    return Look::kInHands;
  }
  file->size = static_cast<uint64_t>(status.st_size);
  return Look::kToCheck;
}

std::string VolumeFiles::MissedOwner(const std::string& path) const {
  // The file is not there to tell: whoever may write the directory it was
  // listed in, or the nearest one above that is still there. A directory
  // every user may write in (sticky, like /tmp) is a place of its own, so
  // that one user's misses there take nothing from the owner's elsewhere.
  std::string directory = path;
  while (directory.size() > m_volume_path.size()) {
    directory.erase(directory.find_last_of('/'));
    if (directory.size() <= m_volume_path.size()) break;
    const base::Descriptor opened = base::OpenBeneath(m_volume_path, directory, O_PATH | O_DIRECTORY);
    struct stat status;
    if (!opened.IsValid() || ::fstat(opened.Get(), &status) != 0) continue;
    if ((status.st_mode & S_ISVTX) != 0) {
      return "directory " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    }
    return "uid " + std::to_string(status.st_uid);
  }
  return std::string();
}

void VolumeFiles::Follow(FollowedFiles::Move* move, const std::string& covered, const FileHandler& handler,
                         const std::function<void(const std::exception&)>& report) {
  try {
    // At each name, the very file a check reached, unchanged, is not
    // checked again.
    Following following;
    following.covered = covered;
    following.checked = &move->checked;
    following.in_hands = &move->in_hands;
    CheckNames(move->file, move->names, move->size, handler, following);
  } catch (const std::exception& e) {
    report(e);
  }
}

void VolumeFiles::FollowUp(bool listed_all, const FileHandler& handler,
                           const std::function<void(const std::exception&)>& report,
                           const std::function<bool()>& halted) {
  // The stop's last renames are listed: a worker that still holds a file
  // names it itself where it stands, as the follow-up leaves it to them.
  if (m_naming_only) m_followed->EndFollowing();
  // A user's renames decide how many files follow (each with a lookup): a
  // stop or a reload must not wait for them all.
  for (FollowedFiles::Move& move : m_followed->TakeMoves()) m_moves.push_back(std::move(move));
  std::deque<FollowedFiles::Move> in_work;
  while (!m_moves.empty() && !halted()) {
    FollowedFiles::Move move = std::move(m_moves.front());
    m_moves.pop_front();
    // What a worker that holds the file finds tells what there is to look
    // for: whether it reached the file, or missed it and hands it back. At
    // the stop, that worker names it itself.
    if (m_followed->Opened(move.file)) {
      if (m_naming_only) {
        m_followed->Release(move.file);
      } else {
        in_work.push_back(std::move(move));
      }
      continue;
    }
    // The stop names what is left unchecked where the pass would check it:
    // a file whose checks reached another one than stands there now too.
    m_followed->Refresh(&move);
    // A request that moved with the file opens its first reading; a rename
    // to a name read otherwise (a backslash in a directory's name) leaves
    // the file at another reading, checked here.
    Follow(&move, m_followed->OpenedByRequest(move.file), handler, report);
    m_followed->Release(move.file);
  }
  for (FollowedFiles::Move& move : in_work) m_moves.push_back(std::move(move));
  CheckReleased(listed_all, handler, report, halted);
  // Missed where a worker opened them, now followed where the renames
  // listed since put them: queued again there, without a lookup; and where
  // else the tree says the file may be, looked up as a rename's move.
  std::vector<FollowedFiles::Move> elsewhere;
  for (const request_t& missed : m_followed->TakeMissed(m_naming_only, &elsewhere)) {
    try {
      const std::string path = missed->m_origin->CurrentPath(*missed);
      // The stop names no file a check has reached as it stands there.
      if (m_naming_only && (!m_stop_naming || m_stop_naming->TimeLeft()) &&
          m_followed->CheckedAsItStands(nullptr, path)) {
        continue;
      }
      handler(path, missed->m_size, missed->m_modifier, m_naming_only ? nullptr : missed->m_origin);
    } catch (const std::exception& e) {
      report(e);
    }
  }
  for (FollowedFiles::Move& move : elsewhere) {
    Follow(&move, move.covered, handler, report);
    m_followed->Release(move.file);
  }
  // The stop's last pass forgets nothing: what the checks reached still
  // tells the queues which of the files they name a check has reached as
  // it stands, and the volume goes right after.
  if (!m_naming_only) m_followed->Settle(listed_all);
  m_readings.Forget();
}

}  // namespace nss
}  // namespace quvex
