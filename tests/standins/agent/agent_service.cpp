// AgentService: the stand-in agent's answers, records and fault modes.
#include "agent_service.h"

#include <boost/bind/bind.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

#include "ipc/protocols/qx_qdp_protocol.h"
#include "ipc/sessions/qx_pdu.h"

namespace quvex {
namespace agent {

namespace {

// The statistics servers always answer 1; a refusing agent answers 0 to the
// same request. This wrapper lets the real server read the request and call
// the handler, then replaces its answer.
class RefusingReply : public ipc::QxQdpServerProtocol {
 public:
  explicit RefusingReply(std::unique_ptr<ipc::QxServerProtocol> inner)
      : m_inner(std::move(inner)) {}

  // Reports the inner server's id, so the wrapper is registered in its place under the same id.
  int GetProtocolId() const override { return m_inner->GetProtocolId(); }

  // The inner server still reads the request and runs the handler, so the exchange is recorded.
  // Only a response that it built successfully is cleared and replaced by the single value 0.
  bool BuildResponse(ipc::QxPDU* request, ipc::QxPDU* response) override {
    if (!m_inner->BuildResponse(request, response)) return false;
    response->Clear();
    return response->AddInt32(0);
  }

 private:
  const std::unique_ptr<ipc::QxServerProtocol> m_inner;
};

std::string Quote(const std::string& text) {
  return AgentRecordFile::Quote(text);
}

}  // namespace

// Config, store and globalstat refusals are decided inside their handlers, through the reply or
// the return value. The virstat handlers return nothing, so their refusal is applied by wrapping
// the server in RefusingReply. Every handler is bound to this, so the service must outlive every
// exchange it serves.
AgentService::AgentService(const AgentConfigFile& config,
                           AgentRecordFile& records, const AgentFaults& faults)
    : m_config(config), m_records(records), m_faults(faults), m_stopped(false) {
  using boost::placeholders::_1;
  m_protocols.emplace_back(new mobex::QxConfigServer(
      boost::bind(&AgentService::OnConfig, this, _1)));
  m_protocols.emplace_back(new mobex::QxConfigStoreServer(
      boost::bind(&AgentService::OnStore, this, _1)));
  m_protocols.emplace_back(new mobex::QxGlobalstatServer(
      boost::bind(&AgentService::OnGlobalstat, this, _1)));

  std::unique_ptr<ipc::QxServerProtocol> virstat(new mobex::QxVirstatServer(
      boost::bind(&AgentService::OnVirstat, this, _1)));
  if (Refuses(AgentProtocol::kVirstat)) {
    virstat.reset(new RefusingReply(std::move(virstat)));
  }
  m_protocols.push_back(std::move(virstat));

  std::unique_ptr<ipc::QxServerProtocol> virstat_ex(
      new mobex::QxVirstatExServer(
          boost::bind(&AgentService::OnVirstatEx, this, _1)));
  if (Refuses(AgentProtocol::kVirstatEx)) {
    virstat_ex.reset(new RefusingReply(std::move(virstat_ex)));
  }
  m_protocols.push_back(std::move(virstat_ex));
}

// Stopping in the destructor wakes any thread still waiting in WaitForStop.
AgentService::~AgentService() { Stop(); }

void AgentService::RegisterWith(AgentServer& server) {
  // The servers stay owned by m_protocols; the server is handed plain pointers to them.
  for (const auto& protocol : m_protocols) server.Register(protocol.get());
}

void AgentService::Stop() {
  std::lock_guard<std::mutex> lock(m_stopMutex);
  // The flag is set under m_stopMutex so that a waiter cannot test it and then miss the
  // notification. Calling Stop again only repeats the same assignment.
  m_stopped = true;
  m_stopCondition.notify_all();
}

bool AgentService::Refuses(AgentProtocol protocol) const {
  return m_faults.refuse.count(protocol) != 0;
}

void AgentService::WaitForStop(int milliseconds) {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  // A negative time waits until Stop is called. Otherwise the wait ends after the given time, or
  // earlier on Stop. The predicate returns at once if Stop has already run, and it also absorbs
  // spurious wakeups.
  if (milliseconds < 0) {
    m_stopCondition.wait(lock, [this] { return m_stopped; });
  } else {
    m_stopCondition.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return m_stopped; });
  }
}

void AgentService::RecordAndMisbehave(AgentProtocol protocol,
                                      const std::string& line,
                                      const std::string& answer) {
  // Drop is checked before hang, and hang before delay, so a protocol listed in several sets gets
  // only the first. The thrown exception ends the exchange without an answer; when it reaches
  // AgentServer's ServeLoop, that loop logs it and closes the connection.
  if (m_faults.drop.count(protocol) != 0) {
    m_records.Write(line + " reply=dropped");
    throw std::runtime_error(std::string("agent: ") + ProtocolName(protocol) +
                             " request dropped by fault mode");
  }
  if (m_faults.hang.count(protocol) != 0) {
    m_records.Write(line + " reply=hang");
    // Blocks until Stop, then throws so that no answer is sent even after the wait.
    WaitForStop(-1);
    throw std::runtime_error(std::string("agent: ") + ProtocolName(protocol) +
                             " request left unanswered by fault mode");
  }
  // Stop cuts the delay short. The record is written after the wait, so a reader of the record
  // file sees the line only when the answer is about to go out.
  if (m_faults.delay.count(protocol) != 0 && m_faults.delay_ms > 0) {
    WaitForStop(m_faults.delay_ms);
  }
  m_records.Write(line + answer);
}

mobex::ConfigServerReply AgentService::OnConfig(
    const mobex::ConfigServerRequest& request) {
  mobex::ConfigServerReply reply;
  // An empty components set means every component is served.
  const bool known_component =
      m_faults.components.empty() ||
      m_faults.components.count(request.component) != 0;
  reply.ok = request.kind == kDaemonConfigKind && known_component &&
             !Refuses(AgentProtocol::kConfig);
  if (reply.ok) {
    const AgentConfigFile::Snapshot values = m_config.Values();
    // The values are copied out of the snapshot, so a Reload during this exchange cannot change
    // the reply.
    reply.values = *values;
  }
  // The line is recorded before returning, so drop or hang can still stop the reply. A refused
  // request is recorded with code=2 and values=0, for example: config type=1 kind=K component="x"
  // pid=42 code=2 values=0.
  RecordAndMisbehave(
      AgentProtocol::kConfig,
      "config type=" + std::string(request.not_first ? "3" : "1") +
          " kind=" + std::to_string(request.kind) + " component=" +
          Quote(request.component) + " pid=" + std::to_string(request.pid) +
          " code=" + (reply.ok ? "1" : "2") +
          " values=" + std::to_string(reply.values.size()),
      "");
  return reply;
}

bool AgentService::OnStore(const mobex::ConfigStoreRequest& request) {
  const bool ok = !Refuses(AgentProtocol::kStore);
  std::string line = "store kind=" + std::to_string(request.kind) +
                     " component=" + Quote(request.component) +
                     " pid=" + std::to_string(request.pid) +
                     " values=" + std::to_string(request.values.size());
  for (const auto& pair : request.values) {
    line += " " + Quote(pair.first) + "=" + Quote(pair.second);
  }
  // Each pair is recorded with both key and value quoted. A false return is this handler's way of
  // refusing the store.
  RecordAndMisbehave(AgentProtocol::kStore, line + " code=" + (ok ? "1" : "2"),
                     "");
  return ok;
}

void AgentService::OnVirstat(const mobex::VirstatServerRequest& request) {
  std::string line = "virstat version=" + std::to_string(request.version) +
                     " name=" + Quote(request.name) +
                     " objects=" + std::to_string(request.objects.size());
  for (const mobex::VirstatObject& object : request.objects) {
    line += " " + Quote(object.first) + "=" + std::to_string(object.second);
  }
  line += " urls=" + std::to_string(request.urls.size());
  for (const mobex::VirstatUrl& url : request.urls) {
    line += " " + Quote(url.first) + "=[";
    for (std::size_t i = 0; i < url.second.size(); ++i) {
      // Each URL's items are comma-separated inside brackets. For example, two items give
      // "u"=["a","b"].
      line += (i == 0 ? "" : ",") + Quote(url.second[i]);
    }
    line += "]";
  }
  // The recorded reply mirrors what RefusingReply sends in the end, because this handler returns
  // nothing itself.
  RecordAndMisbehave(
      AgentProtocol::kVirstat, line,
      std::string(" reply=") + (Refuses(AgentProtocol::kVirstat) ? "0" : "1"));
}

void AgentService::OnVirstatEx(const mobex::VirstatExServerRequest& request) {
  std::string line =
      "virstatex records=" + std::to_string(request.records.size());
  for (const mobex::VirstatExRecord& record : request.records) {
    line += " {object=" + Quote(record.object) +
            " number=" + std::to_string(record.number) +
            " user=" + Quote(record.user) + " virus=" + Quote(record.virus) +
            " type=" + std::to_string(record.infection_type) +
            " treatment=" + std::to_string(record.treatment) + "}";
  }
  RecordAndMisbehave(AgentProtocol::kVirstatEx, line,
                     std::string(" reply=") +
                         (Refuses(AgentProtocol::kVirstatEx) ? "0" : "1"));
}

bool AgentService::OnGlobalstat(const mobex::GlobalstatServerRequest& request) {
  const bool accepted = !Refuses(AgentProtocol::kGlobalstat);
  std::string line = "globalstat pairs=" + std::to_string(request.pairs.size());
  for (const mobex::GlobalstatPair& pair : request.pairs) {
    line +=
        " " + std::to_string(pair.first) + "=" + std::to_string(pair.second);
  }
  RecordAndMisbehave(AgentProtocol::kGlobalstat, line,
                     std::string(" reply=") + (accepted ? "1" : "0"));
  // A false return is how this handler refuses, and it matches the reply=0 recorded above.
  return accepted;
}

}  // namespace agent
}  // namespace quvex
