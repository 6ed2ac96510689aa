// QxStat: the daemon's scan counters and their reports to the control agent.
//
// Workers count every checked file (UpdateTotalStat) into 45 numbered
// counters (QxScanStatName codes 0..44, each wrapping modulo 2^32); the main
// thread sends them with the global statistics protocol at start-up, after
// every reload, on every periodic alarm and once more at destruction
// (ExportTotalStat). For every file whose result is not clean a worker sends
// one infection record per infection at once (UpdateBlockStat). With
// Stat/SendToAgent off at creation the object counts and sends nothing.
//
// An export copies the counts, sends the copy without holding the counter
// mutex and, on success, subtracts what it sent, so workers never wait for
// the agent: the agent receives exactly the counts an export under the lock
// would have sent, and a failed export keeps every count for the next one.
//
// Thread-safety: UpdateTotalStat and UpdateBlockStat may run on any number of
// threads at once. m_mutex guards m_counters and is held only for copies and
// additions, never across an exchange. m_export_mutex serialises exports
// (taken before m_mutex, never the other way round). The agent session is
// shared with the configuration loader; it is safe for concurrent use.
#ifndef QUVEX_NSS_DAEMON_QX_STAT_H_
#define QUVEX_NSS_DAEMON_QX_STAT_H_

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "base/qx_timeout.h"
#include "framework/periodical_call.h"
#include "ipc/protocols/qx_globalstat_protocol.h"

namespace quvex {
namespace ipc {
class QxIfSession;
class ScanProto;
}  // namespace ipc

namespace nss {

class ConfHolder;

class QxStat : public PeriodicalCallInterface,
               private boost::noncopyable {
 public:
  // The session (not owned) must outlive the object; the holder is read here
  // only (Stat/SendToAgent), so later reloads do not change the object.
  QxStat(ipc::QxIfSession* session, int ipc_timeout_seconds,
         const ConfHolder& conf);
  // Exports a last time.
  ~QxStat() override;

  // Exports unless `first`; true in every case.
  bool PeriodicalCall(bool first) override;

  // Sends all counters and takes what was sent off them. Never throws: a
  // failure is logged at ERROR and keeps the counts.
  void ExportTotalStat();
  // Counts one checked file of `size` bytes with the scan's extended codes.
  void UpdateTotalStat(uintmax_t size, ipc::ScanProto& scan);
  // Sends the scan's infection records for the file. Throws std::logic_error
  // "UpdateBlockStat: execute error" when the agent does not take them.
  void UpdateBlockStat(const std::string& filename, const std::string& modifier,
                       ipc::ScanProto& scan);

 private:
  // Counts of the given counters at DEBUG; the caller has tested the level.
  static void LogTotalStat(const mobex::GlobalstatPairs& counters);

  const bool m_disabled;
  ipc::QxIfSession* const m_session;
  const base::QxTimeout m_ipc_timeout;
  mobex::GlobalstatPairs m_counters;  // guarded by m_mutex; pair i holds code i
  boost::mutex m_mutex;
  boost::mutex m_export_mutex;
};

typedef boost::shared_ptr<QxStat> stat_t;

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_QX_STAT_H_
