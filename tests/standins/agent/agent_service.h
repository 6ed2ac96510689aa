// AgentService: what the stand-in control agent answers.
//
// It owns the five server protocols of the agent and their handlers:
//   8195 configuration   kind 108 for any component (or only the configured
//                        ones) from the configuration file's current values;
//                        any other kind or an unknown component gets code 2
//                        and no values
//   8206 store           recorded and accepted
//   8196, 8211, 8197     statistics: recorded and accepted
// Every exchange is recorded as one line in the record file before it is
// answered, so a client that has its answer can read the line. Formats, with
// every peer string quoted by AgentRecordFile::Quote:
//   config type=T kind=K component="C" pid=P code=1|2 values=N
//   store kind=K component="C" pid=P values=N "key"="value"... code=1|2
//   virstat version=V name="N" objects=N "object"=count... urls=M
//           "url"=["text",...]... reply=1|0
//   virstatex records=N {object="O" number=N user="U" virus="V" type=T
//           treatment=T}... reply=1|0
//   globalstat pairs=N code=value... reply=1|0
// A dropped or hanging exchange ends its line in "reply=dropped" or
// "reply=hang" instead of the statistics' reply (configuration and store
// lines keep their code and get that ending added).
//
// Thread-safety: the handlers run on every serving thread at once; they only
// read constant state, the configuration file's snapshots and the stop
// signal, and write whole lines to the record file. Stop may be called from
// any thread; m_stopMutex guards m_stopped.
#ifndef QUVEX_TESTS_STANDINS_AGENT_AGENT_SERVICE_H_
#define QUVEX_TESTS_STANDINS_AGENT_AGENT_SERVICE_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "agent_config_file.h"
#include "agent_faults.h"
#include "agent_record_file.h"
#include "agent_server.h"
#include "ipc/protocols/qx_config_protocol.h"
#include "ipc/protocols/qx_config_store_protocol.h"
#include "ipc/protocols/qx_globalstat_protocol.h"
#include "ipc/protocols/qx_virstat_ex_protocol.h"
#include "ipc/protocols/qx_virstat_protocol.h"

namespace quvex {
namespace agent {

// The configuration kind of the daemon's configuration.
constexpr int32_t kDaemonConfigKind = 108;

class AgentService {
 public:
  // The configuration file and the record file must outlive the service.
  AgentService(const AgentConfigFile& config, AgentRecordFile& records,
               const AgentFaults& faults);
  ~AgentService();

  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  // Registers the five protocols with the server.
  void RegisterWith(AgentServer& server);

  // Releases every handler that hangs or waits out a delay; later requests
  // are no longer delayed. Call before stopping the server.
  void Stop();

 private:
  mobex::ConfigServerReply OnConfig(const mobex::ConfigServerRequest& request);
  bool OnStore(const mobex::ConfigStoreRequest& request);
  void OnVirstat(const mobex::VirstatServerRequest& request);
  void OnVirstatEx(const mobex::VirstatExServerRequest& request);
  bool OnGlobalstat(const mobex::GlobalstatServerRequest& request);

  // Records the line followed by the answer, or, for a protocol that is to
  // be dropped or left hanging, by " reply=dropped" or " reply=hang"; then
  // applies the protocol's delay, hang or drop (the last two throw, so the
  // exchange ends without an answer).
  void RecordAndMisbehave(AgentProtocol protocol, const std::string& line,
                          const std::string& answer);
  bool Refuses(AgentProtocol protocol) const;
  // Waits until Stop or until the time has passed (negative: only Stop).
  void WaitForStop(int milliseconds);

  const AgentConfigFile& m_config;
  AgentRecordFile& m_records;
  const AgentFaults m_faults;

  std::mutex m_stopMutex;
  std::condition_variable m_stopCondition;
  bool m_stopped;

  std::vector<std::unique_ptr<ipc::QxServerProtocol>> m_protocols;
};

}  // namespace agent
}  // namespace quvex

#endif  // QUVEX_TESTS_STANDINS_AGENT_AGENT_SERVICE_H_
