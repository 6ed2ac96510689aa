// NssVolume: the daemon's handle on one protected NSS volume and its
// file-event epochs.
//
// NSS records the changes on a volume as file events grouped into numbered
// epochs, served through the volume's management file
// <management dir>/Volume/<name>/FileEvents.xml. Creating a volume lists the
// volume's epochs into the log, resets the event list, optionally has NSS
// drop inactive epochs (NSS/RemoveAllEpochesAtStart) and starts an epoch of
// its own. Each pass (ProcessEvents) opens the next epoch and then lists and
// removes the epochs it has closed, handing every created or changed file to
// the handler as (path, size, modifier).
//
// No event is lost to a failed request: once changeEventEpoch has succeeded
// NSS records new events in the new epoch, so the volume adopts it at once.
// The epoch it closed stays pending until it has been listed and removed; a
// step that fails is retried at the next pass, once, and then the epoch is
// dropped with an ERROR line. An epoch that was listed is never listed again,
// so no file is queued twice when only its removal failed.
//
// Destruction removes the current epoch (and any pending one) without
// listing it: events recorded since the last pass are not checked, as at
// every reload and shutdown.
//
// Thread-safety: none; one thread at a time (made and destroyed by the main
// thread while the collector thread is stopped, used by the collector
// thread).
#ifndef QUVEX_NSS_DAEMON_NSS_VOLUME_H_
#define QUVEX_NSS_DAEMON_NSS_VOLUME_H_

#include <cstdint>
#include <deque>
#include <string>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <rapidxml/rapidxml.hpp>

#include "nss/policy/vfs_stream.h"

namespace quvex {
namespace nss {

class ConfHolder;
struct VfsReply;

class NssVolume : private boost::noncopyable {
 public:
  // (full path of the file, size in bytes, modifier's short name).
  typedef boost::function<void(const std::string&, uint64_t,
                               const std::string&)>
      FileHandler;

  // Opens the volume `name` below conf's NSS/NSSVolumesMountDir and starts an
  // epoch. Throws std::invalid_argument "wrong volume name '" + name + "'"
  // (empty, or a '/' first or last), "wrong NSSVolumesMountDir or
  // ProtectedVolumes: [" + path + "] is not a directory", "can`t open [" +
  // file + "] file (maybe " + name + " is not a NSS volume): " + reason, and
  // the errors of every request and reply check.
  static boost::shared_ptr<NssVolume> Create(const std::string& name,
                                             const ConfHolder* conf);
  ~NssVolume();

  // One pass. Lets no std::exception out: failures are logged at ERROR
  // ("Error in process " + name + ": " + reason; per file "Error in
  // processing some file on " + name + " volume: " + reason).
  void ProcessEvents(const FileHandler& handler);

  const std::string& GetName() const { return m_name; }

 private:
  // An epoch closed by changeEventEpoch whose events are not yet done with.
  struct ClosedEpoch {
    std::string id;
    bool listed = false;  // its events went to the handler
    int failures = 0;     // passes in which listing or removing it failed
  };

  NssVolume(const std::string& name, const ConfHolder* conf);

  // Runs one request on the volume's stream, walks "nssReply" /
  // "fileEventList" (whose "result" is optional) to the child `element`,
  // checks its "result" and returns it.
  rapidxml::xml_node<>* Exchange(const std::string& request,
                                 const char* element, VfsReply* reply);

  void ListEpochs();
  void LogEpochs(const rapidxml::xml_node<>* list);
  void ResetEventList();
  void SetInactiveEpochInterval();
  void StartEventEpoch();
  std::string ChangeEventEpoch();
  void ListFileEvents(const std::string& epoch, const FileHandler& handler);
  void RemoveEventEpoch(const std::string& epoch);
  void ProcessFileEvent(const rapidxml::xml_node<>* file,
                        const FileHandler& handler);
  // Lists and removes one closed epoch; true when it is done with.
  bool FinishClosedEpoch(ClosedEpoch& epoch, const FileHandler& handler);
  void LogError(const std::string& text) const;

  std::string m_name;
  VfsStream m_stream;
  std::string m_current_epoch;
  std::string m_path;
  std::deque<ClosedEpoch> m_closed;  // oldest first
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_NSS_VOLUME_H_
