// NssVolume: the epoch requests on a volume's FileEvents.xml and one pass
// over its closed epochs, and what the volume does after a failed one.
#include "nss/daemon/nss_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "base/qx_log.h"
#include "framework/threads_pool.h"
#include "nss/daemon/collect_service_thread.h"
#include "nss/daemon/file_events.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/vfs_exchange.h"
#include "nss/policy/vfs_requests.h"

namespace quvex {
namespace nss {

namespace {

// The value setInactiveEpochInterval sends; its unit is NSS's affair.
const int kInactiveEpochInterval = 10;

std::string AttributeValue(const rapidxml::xml_node<>* element) {
  const rapidxml::xml_attribute<>* attribute = FirstVfsAttribute(element);
  return std::string(attribute->value(), attribute->value_size());
}

bool Holds(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void Debug(base::LogClass& log, const std::string& text) {
  if (log.IsDebugEnabled()) log.Write(base::kLogDebug, text.c_str());
}

}  // namespace

struct NssVolume::Listing {
  VfsReply reply;
  const rapidxml::xml_node<>* next = nullptr;
};

boost::shared_ptr<NssVolume> NssVolume::Create(const std::string& name,
                                               const ConfHolder* conf) {
  boost::shared_ptr<NssVolume> volume(new NssVolume(name, conf));
  volume->StartFollowing(*conf);
  return volume;
}

void NssVolume::Check(const std::string& name, const ConfHolder* conf) {
  NssVolume volume(name, conf);
}

NssVolume::NssVolume(const std::string& name, const ConfHolder* conf)
    : m_name(name),
      m_stream(GetNssManageDir() + "/Volume/" + name + "/FileEvents.xml"),
      m_files(conf->m_nss_volumes_mount_dir + name, VolumeFiles::kFollowedFiles, name) {
  if (name.empty() || name[0] == '/' || name[name.size() - 1] == '/') {
    throw std::invalid_argument("wrong volume name '" + name + "'");
  }
  m_path = conf->m_nss_volumes_mount_dir + name;
  if (!boost::filesystem::is_directory(boost::filesystem::status(m_path))) {
    throw std::invalid_argument("wrong NSSVolumesMountDir or ProtectedVolumes: [" +
                                m_path + "] is not a directory");
  }
  if (!m_stream.Open()) {
    throw std::invalid_argument("can`t open [" + m_stream.GetFileName() +
                                "] file (maybe " +
                                name + " is not a NSS volume): " +
                                std::strerror(errno));
  }
  m_foreign_epochs = ListEpochs().active;
}

void NssVolume::StartFollowing(const ConfHolder& conf) {
  ResetEventList();
  if (conf.m_remove_all_epoches_at_start) SetInactiveEpochInterval();
  StartEventEpoch();
}

NssVolume::~NssVolume() {
  if (m_unsure) {
    // The epochs to remove are those NSS holds, not those last believed.
    try {
      Resynchronise();
    } catch (const std::exception& e) {
      LogError(std::string("Can`t remove last epoch: ") + e.what());
    }
  }
  // Pending epochs go too: nobody would ever remove them from NSS otherwise.
  for (const ClosedEpoch& epoch : m_pending) {
    try {
      RemoveEventEpoch(epoch.id);
    } catch (const std::exception& e) {
      LogError(std::string("Can`t remove last epoch: ") + e.what());
    }
  }
  if (m_current_epoch.empty()) return;
  try {
    RemoveEventEpoch(m_current_epoch);
  } catch (const std::exception& e) {
    LogError(std::string("Can`t remove last epoch: ") + e.what());
  }
}

bool NssVolume::ProcessEvents(const FileHandler& handler) { return Pass(handler, nullptr); }

bool NssVolume::ProcessEvents(const FileHandler& handler, const FileHandler& at_stop) {
  return Pass(handler, &at_stop);
}

bool NssVolume::Pass(const FileHandler& handler, const FileHandler* at_stop) {
  m_at_stop = at_stop;
  m_stopped = false;
  m_files.BeginPass();
  const bool listed_all = ListAndRemoveEpochs(handler);
  // Following the moved files would look their modifiers up: at a stop the
  // last pass names what is left instead; a reload holds the workers until
  // the scan thread has ended, and the pass after it goes on with them, once
  // it has handled the rest of a listing the reload cut short.
  if (!Stopping() && !m_listing) {
    m_files.FollowUp(
        listed_all, handler, [this](const std::exception& e) { LogFileError(e); },
        [this] { return m_at_stop != nullptr && (Stopping() || CollectorThread::AskedToEnd()); });
  }
  m_at_stop = nullptr;
  return listed_all;
}

bool NssVolume::Stopping() {
  if (!m_stopped && m_at_stop != nullptr && BaseThreadsPool::IsStopProcess()) m_stopped = true;
  return m_stopped;
}

bool NssVolume::Reloading() const { return m_at_stop != nullptr && CollectorThread::AskedToEnd(); }

bool NssVolume::ListAndRemoveEpochs(const FileHandler& handler) {
  try {
    if (m_unsure) {
      Resynchronise();
      m_unsure = false;
    }
    // Bounded pending: nothing new is closed while an older epoch waits.
    FinishPendingEpochs(handler);
    if (m_stopped || m_listing) return true;
    const std::string next = ChangeEventEpoch();
    ClosedEpoch closed;
    closed.id = m_current_epoch;
    m_pending.push_back(closed);
    m_current_epoch = next;
    FinishPendingEpochs(handler);
    return true;
  } catch (const std::exception& e) {
    m_unsure = true;
    LogError("Error in process " + m_name + ": " + e.what());
    return false;
  }
}

bool NssVolume::ProcessLastEvents(const FileHandler& handler) {
  m_files.SetNamingOnly(true);
  // What the stop had no time to look for is named even after a failed
  // pass, whose own failure is the one reported.
  std::exception_ptr failure;
  bool done = false;
  try {
    done = ProcessEvents(handler);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    m_files.NameWhereTheyAreNow(handler);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  m_files.SetNamingOnly(false);
  if (failure) std::rethrow_exception(failure);
  return done;
}

void NssVolume::FinishPendingEpochs(const FileHandler& handler) {
  while (!m_pending.empty()) {
    ClosedEpoch& epoch = m_pending.front();
    if (!epoch.listed) {
      if (!ListFileEvents(epoch.id, handler)) return;
      epoch.listed = true;
      if (m_stopped) return;
    }
    RemoveEventEpoch(epoch.id);
    m_pending.pop_front();
  }
}

void NssVolume::Resynchronise() {
  const EpochList nss = ListEpochs();
  if (!m_current_epoch.empty() && !Holds(nss.active, m_current_epoch)) {
    // Closed by a change whose reply was lost, or dropped by NSS: from now
    // on it is pending like any closed epoch, and it has no successor here
    // until one is adopted below.
    ClosedEpoch closed;
    closed.id = m_current_epoch;
    m_pending.push_back(closed);
    m_current_epoch.clear();
  }
  for (auto epoch = m_pending.begin(); epoch != m_pending.end();) {
    // The events of a listing in hand are handled whatever NSS holds now.
    const bool in_hand = m_listing && epoch == m_pending.begin();
    if (in_hand || Holds(nss.active, epoch->id) || Holds(nss.used, epoch->id)) {
      ++epoch;
      continue;
    }
    if (!epoch->listed) {
      LogError("Error in process " + m_name + ": epoch " + epoch->id +
               " is gone from NSS, its events are not checked");
    }
    epoch = m_pending.erase(epoch);
  }
  if (!m_current_epoch.empty()) return;
  // The newest active epoch that is neither another client's nor one this
  // volume already counts as closed was opened by a request whose reply
  // never arrived.
  for (auto id = nss.active.rbegin(); id != nss.active.rend(); ++id) {
    if (Holds(m_foreign_epochs, *id)) continue;
    bool pending = false;
    for (const ClosedEpoch& epoch : m_pending) pending = pending || epoch.id == *id;
    if (pending) continue;
    m_current_epoch = *id;
    Debug(VfsLog, "adopted active epoch " + m_current_epoch + " of " + m_name);
    return;
  }
  StartEventEpoch();
}

rapidxml::xml_node<>* NssVolume::Exchange(const std::string& request,
                                          const char* element,
                                          VfsReply* reply) {
  m_stream.Exchange(request, reply);
  const rapidxml::xml_node<>* list =
      FindVfsNode(FindVfsNode(reply->document, "nssReply"), "fileEventList");
  const rapidxml::xml_node<>* list_result = list->first_node("result");
  if (list_result != nullptr) CheckVfsResult(list_result);
  rapidxml::xml_node<>* answer = FindVfsNode(list, element);
  CheckVfsResult(FindVfsNode(answer, "result"));
  return answer;
}

NssVolume::EpochList NssVolume::ListEpochs() {
  VfsReply reply;
  const rapidxml::xml_node<>* epochs =
      Exchange(ListEpochsRequest(), "listEpochs", &reply);
  EpochList list;
  Debug(base::Log, "active epochs in " + m_name + " volume:");
  list.active = LogEpochs(FindVfsNode(epochs, "activeEpochs"));
  Debug(base::Log, "used epochs in " + m_name + " volume:");
  list.used = LogEpochs(FindVfsNode(epochs, "usedEpochs"));
  return list;
}

std::vector<std::string> NssVolume::LogEpochs(
    const rapidxml::xml_node<>* list) {
  std::vector<std::string> ids;
  for (const rapidxml::xml_node<>* epoch = list->first_node("epoch");
       epoch != nullptr; epoch = epoch->next_sibling("epoch")) {
    // Required whether or not it is logged: a malformed list fails creation.
    ids.push_back(AttributeValue(epoch));
    Debug(base::Log, "  " + ids.back());
  }
  return ids;
}

void NssVolume::ResetEventList() {
  VfsReply reply;
  Exchange(ResetEventListRequest(), "resetEventList", &reply);
}

void NssVolume::SetInactiveEpochInterval() {
  VfsReply reply;
  Exchange(SetInactiveEpochIntervalRequest(kInactiveEpochInterval),
           "setInactiveEpochInterval", &reply);
}

void NssVolume::StartEventEpoch() {
  VfsReply reply;
  const rapidxml::xml_node<>* started =
      Exchange(StartEventEpochRequest(), "startEventEpoch", &reply);
  m_current_epoch = AttributeValue(FindVfsNode(started, "newEpoch"));
  Debug(VfsLog, "StartEventEpoch: epoch id = " + m_current_epoch);
}

std::string NssVolume::ChangeEventEpoch() {
  VfsReply reply;
  const rapidxml::xml_node<>* changed = Exchange(
      ChangeEventEpochRequest(m_current_epoch), "changeEventEpoch", &reply);
  const std::string next = AttributeValue(FindVfsNode(changed, "newEpoch"));
  Debug(VfsLog, "ChangeEventEpoch: new epoch = " + next);
  // Taken at its word, a reply naming the epoch it was to close would leave
  // that still active epoch pending, and NSS refuses to list an active one:
  // every later pass would fail before it changes an epoch again. As a failed
  // request, it makes the next pass learn from NSS where it stands.
  if (next.empty() || next == m_current_epoch) {
    throw std::domain_error("wrong new epoch '" + next + "' in VFS xml answer");
  }
  return next;
}

bool NssVolume::ListFileEvents(const std::string& epoch,
                               const FileHandler& handler) {
  if (!m_listing) {
    std::unique_ptr<Listing> listing(new Listing);
    const rapidxml::xml_node<>* events =
        Exchange(ListFileEventsRequest(epoch), "listFileEvents", &listing->reply);
    m_files.BeginListing(events, [this] { return Stopping(); });
    listing->next = events->first_node("file");
    m_listing = std::move(listing);
  }
  bool naming = false;
  for (const rapidxml::xml_node<>* file = m_listing->next;
       file != nullptr; file = file->next_sibling("file")) {
    // Each lookup may wait on NSS, and nothing queued now is scanned: at a
    // stop the rest of the listing is only named. A reload holds the
    // workers until this thread has ended, however long NSS takes to answer
    // for the rest (a directory renamed away makes every lookup fail): the
    // rest waits, in hand, for the pass after the reload.
    if (!naming && Stopping()) {
      naming = true;
      m_files.SetNamingOnly(true);
    } else if (!naming && Reloading()) {
      m_listing->next = file;
      return false;
    }
    try {
      ProcessFileEvent(file, naming ? *m_at_stop : handler);
    } catch (const std::exception& e) {
      LogFileError(e);
    }
  }
  if (naming) m_files.SetNamingOnly(false);
  m_files.EndListing();
  m_listing.reset();
  return true;
}

void NssVolume::RemoveEventEpoch(const std::string& epoch) {
  VfsReply reply;
  Exchange(RemoveEventEpochRequest(epoch), "removeEventEpoch", &reply);
}

void NssVolume::ProcessFileEvent(const rapidxml::xml_node<>* file,
                                 const FileHandler& handler) {
  FileEvent event;
  if (!ReadFileEvent(file, &event)) return;
  m_files.Check(file, event.name, event.size, handler);
}

void NssVolume::LogError(const std::string& text) const {
  if (base::Log.IsErrorEnabled()) base::Log.Write(base::kLogError, text.c_str());
}

void NssVolume::LogFileError(const std::exception& error) const {
  LogError("Error in processing some file on " + m_name + " volume: " + error.what());
}

}  // namespace nss
}  // namespace quvex
