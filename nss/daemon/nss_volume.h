// NssVolume: the daemon's handle on one protected NSS volume and its
// file-event epochs.
//
// NSS records the changes on a volume as file events grouped into numbered
// epochs, served through the volume's management file
// <management dir>/Volume/<name>/FileEvents.xml. Creating a volume lists the
// volume's epochs into the log, resets the event list, optionally has NSS
// drop inactive epochs (NSS/RemoveAllEpochesAtStart) and starts an epoch of
// its own. Each pass (ProcessEvents) opens the next epoch and then lists and
// removes the epoch it has closed, handing every created or changed file to
// the handler as (path, size, modifier, origin). Where a directory rename
// listed after a file's event, or after its request was made, has moved the
// file, and where a backslash in its name reads two ways, VolumeFiles finds
// it.
//
// No event is lost to a failed request. The rules that make it so:
//  - A closed epoch stays pending until it has been listed and removed,
//    however many passes that takes; each failing pass logs one ERROR line.
//    It is given up only when NSS's own list of epochs no longer holds it
//    (an ERROR line says so when its events were never listed).
//  - An epoch that was listed is never listed again, so no file is queued
//    twice when only its removal failed.
//  - No epoch is opened while one is pending: a long outage leaves at most
//    one closed epoch pending here, whatever it costs NSS to keep the
//    current one growing.
//  - After any failed request the volume does not trust what it believes of
//    NSS: the next pass first lists NSS's epochs (as creation does) and
//    adopts NSS's active epoch. A changeEventEpoch whose reply was lost may
//    have been carried out: the epoch it closed then becomes pending and
//    the one it opened current; when NSS holds no active epoch of this
//    volume a new one is started. So the next change never names an epoch
//    NSS has closed, and no epoch NSS opened for this volume goes unlisted.
//    A change reply that names no new epoch (none, or the one it was to
//    close) is such a failure too: the epoch still active is never pending.
//  - A failed exchange costs that request only: the management file is
//    reopened for the next one (VfsStream).
//
// A volume that stays configured across a reload is kept with its epochs
// (VfsCollectService); one that leaves the configuration gets a last pass
// first, repeated a few times while it fails. Destruction removes the current
// epoch (and any pending one) without listing it; at a stop the collector has
// the volume list it first (ProcessLastEvents), so that the files recorded
// since the last pass, which nothing checks any more, are at least named. A
// reload that comes during a listing ends the pass at the next event, the
// rest kept in hand for the next pass (ProcessEvents). A stop that comes
// during a pass ends it at the next event: what the listing still holds is
// named the same way, and no NSS lookup is made for it; the readings of the
// names a stop names are searched while the stop's time for its questions
// lasts (SetStopNaming).
//
// Thread-safety: none; one thread at a time (made and destroyed by the main
// thread while the collector thread is stopped, used by the collector
// thread).
#ifndef QUVEX_NSS_DAEMON_NSS_VOLUME_H_
#define QUVEX_NSS_DAEMON_NSS_VOLUME_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <rapidxml/rapidxml.hpp>

#include "nss/daemon/volume_files.h"
#include "nss/policy/vfs_stream.h"

namespace quvex {
namespace nss {

class ConfHolder;
struct VfsReply;

class NssVolume : private boost::noncopyable {
 public:
  // (full path of the file, size in bytes, modifier's short name, origin).
  typedef VolumeFiles::FileHandler FileHandler;

  // Opens the volume `name` below conf's NSS/NSSVolumesMountDir and starts an
  // epoch. Throws std::invalid_argument "wrong volume name '" + name + "'"
  // (empty, or a '/' first or last), "wrong NSSVolumesMountDir or
  // ProtectedVolumes: [" + path + "] is not a directory", "can`t open [" +
  // file + "] file (maybe " + name + " is not a NSS volume): " + reason, and
  // the errors of every request and reply check.
  static boost::shared_ptr<NssVolume> Create(const std::string& name,
                                             const ConfHolder* conf);
  // What check-only mode makes of a volume: the tests of Create up to the
  // listing of NSS's epochs, with the same errors, and no request that
  // changes them. A daemon that runs meanwhile relies on its epochs: a reset
  // would drop the events it has not listed yet.
  static void Check(const std::string& name, const ConfHolder* conf);
  ~NssVolume();

  // One pass; false when a request of it failed. Lets no std::exception
  // out: failures are logged at ERROR ("Error in process " + name + ": " +
  // reason; per file "Error in processing some file on " + name + " volume: "
  // + reason). Then the followed files that a directory rename has moved
  // are handed to the handler where they now are, also after a failed pass.
  bool ProcessEvents(const FileHandler& handler);
  // The collector's pass, which a stop (BaseThreadsPool::IsStopProcess, looked
  // at before each event) cuts short: the events of the listing in hand not
  // yet handled go to `at_stop` as in ProcessLastEvents, without a lookup,
  // and the pass ends there, its epoch left pending as listed, without
  // following the moved files; the stop's last pass does the rest. Under churn
  // the listing may be long, and nothing it would queue gets scanned any more.
  // A reload's pass must queue everything: it is not a stop. But a reload
  // holds the workers until the scan thread has ended, and the lookups of a
  // long listing take as long as NSS takes to answer them (to fail, for the
  // files of a directory renamed away): when the scan thread is asked to end
  // (CollectorThread::AskedToEnd, a reload's Suspend), the listing in hand
  // ends at its next event, the rest of it kept in hand with its epoch
  // pending for the next pass (any pass: the scan thread's after the reload,
  // the stop's last, a leaving volume's), which handles it first, without
  // asking NSS for it again. The follow-up of the moved files ends at the
  // next file at a stop and when the scan thread is asked to end, and waits
  // for a listing cut short: the files it leaves wait for the next pass.
  bool ProcessEvents(const FileHandler& handler, const FileHandler& at_stop);
  // The pass of a stop, after which nothing is checked: ProcessEvents, but
  // every file goes to `handler` with an empty modifier, since nobody acts
  // on the file and NSS need not be asked who changed it.
  bool ProcessLastEvents(const FileHandler& handler);

  // Whether the daemon does not scan the file at a full path
  // (VolumeFiles::SetExclusion).
  void SetExclusion(std::function<bool(const std::string& path)> excluded) {
    m_files.SetExclusion(std::move(excluded));
  }
  // The time of the stop's questions, which the searches of the readings
  // of the names a stop names share (VolumeFiles::SetStopNaming).
  void SetStopNaming(std::shared_ptr<StopNaming> naming) { m_files.SetStopNaming(std::move(naming)); }

  const std::string& GetName() const { return m_name; }
  // What the volume follows of its files (for tests).
  const VolumeFiles& GetFiles() const { return m_files; }
  // The mount directory and the name: what the configuration gave.
  const std::string& GetPath() const { return m_path; }

 private:
  // An epoch closed by changeEventEpoch whose events are not yet done with.
  struct ClosedEpoch {
    std::string id;
    bool listed = false;  // its events went to the handler
  };
  // NSS's epochs of the volume, as listEpochs gives them.
  struct EpochList {
    std::vector<std::string> active;
    std::vector<std::string> used;
  };

  // Opens the volume and lists NSS's epochs; changes nothing at NSS, and
  // destroying the volume then sends nothing either.
  NssVolume(const std::string& name, const ConfHolder* conf);
  // Resets the event list, has NSS drop inactive epochs when so configured
  // and starts the volume's own epoch.
  void StartFollowing(const ConfHolder& conf);

  // Runs one request on the volume's stream, walks "nssReply" /
  // "fileEventList" (whose "result" is optional) to the child `element`,
  // checks its "result" and returns it.
  rapidxml::xml_node<>* Exchange(const std::string& request,
                                 const char* element, VfsReply* reply);

  EpochList ListEpochs();
  std::vector<std::string> LogEpochs(const rapidxml::xml_node<>* list);
  void ResetEventList();
  void SetInactiveEpochInterval();
  void StartEventEpoch();
  std::string ChangeEventEpoch();
  // Lists the epoch's events, or goes on with the listing in hand; false
  // when a reload cut it short again (Reloading), the rest kept in hand.
  bool ListFileEvents(const std::string& epoch, const FileHandler& handler);
  void RemoveEventEpoch(const std::string& epoch);
  void ProcessFileEvent(const rapidxml::xml_node<>* file,
                        const FileHandler& handler);

  // A pass; `at_stop` as in ProcessEvents, or null for a pass that a stop
  // does not cut short.
  bool Pass(const FileHandler& handler, const FileHandler* at_stop);
  // Whether a stop cuts the pass in hand short (from the first time it is
  // seen to the end of the pass).
  bool Stopping();
  // Whether a reload has asked the scan thread to end during the pass in
  // hand (CollectorThread::AskedToEnd).
  bool Reloading() const;
  // The epochs' part of a pass: ProcessEvents without the follow-up.
  bool ListAndRemoveEpochs(const FileHandler& handler);
  // Learns where NSS stands after a failed request (see the file comment).
  void Resynchronise();
  // Lists and removes every pending epoch, oldest first; throws at the first
  // failure, leaving that epoch and the later ones pending. Returns after a
  // listing that a stop or a reload cut short, leaving its epoch pending.
  void FinishPendingEpochs(const FileHandler& handler);
  void LogError(const std::string& text) const;
  void LogFileError(const std::exception& error) const;

  std::string m_name;
  VfsStream m_stream;
  std::string m_current_epoch;
  std::string m_path;
  std::deque<ClosedEpoch> m_pending;  // oldest first
  // Active epochs NSS held before this volume started its own: another
  // client's, never adopted.
  std::vector<std::string> m_foreign_epochs;
  // A request failed: what NSS holds may differ from what the volume knows.
  bool m_unsure = false;
  // The pass in hand: where the events go that a stop leaves (null when a
  // stop does not cut it short), and whether a stop has cut it short.
  const FileHandler* m_at_stop = nullptr;
  bool m_stopped = false;
  // A listing of the oldest pending epoch that a reload cut short: its
  // reply, which the followed files' listing points into, and the next
  // event to handle.
  struct Listing;
  std::unique_ptr<Listing> m_listing;
  VolumeFiles m_files;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_NSS_VOLUME_H_
