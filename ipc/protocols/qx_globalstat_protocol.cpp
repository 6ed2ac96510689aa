// The global statistics protocol (id 8197): QxGlobalstatClient and
// QxGlobalstatServer.
#include "ipc/protocols/qx_globalstat_protocol.h"

#include <string>

#include "base/qx_log.h"
#include "ipc/protocols/qx_agent_log.h"
#include "ipc/protocols/qx_agent_wire.h"
#include "ipc/protocols/qx_protocol_ids.h"
#include "ipc/protocols/qx_wire_reading.h"
#include "ipc/sessions/qx_pdu.h"

namespace quvex {
namespace mobex {

// ---------------------------------------------------------------------------
// QxGlobalstatClient

QxGlobalstatClient::QxGlobalstatClient(const GlobalstatPairs& pairs)
    : m_pairs(pairs), m_result(false) {}

QxGlobalstatClient::~QxGlobalstatClient() = default;

int QxGlobalstatClient::GetProtocolId() const {
  return ipc::kProtocolIdGlobalstat;
}

// Writes n, then code and value for each pair in vector order, the order in which the server reads
// them back; the debug line goes out before the first write.
bool QxGlobalstatClient::BuildRequest(ipc::QxPDU* request) {
  LogAgentProtocol(base::kLogDebug,
                   "QxGlobalstatClient: sending an update for " +
                       UnsignedText(m_pairs.size()) + " stat objects ... ");
  // The count is the vector's size cast to int32; an empty vector sends only n = 0.
  if (!request->AddInt32(static_cast<int32_t>(m_pairs.size()))) return false;
  for (const GlobalstatPair& pair : m_pairs) {
    if (!request->AddInt32(pair.first) || !request->AddInt32(pair.second))
      return false;
  }
  return true;
}

bool QxGlobalstatClient::ParseResponse(ipc::QxPDU* response) {
  // Any nonzero reply counts as acceptance: 1 or 7 both give true, only 0 gives false.
  m_result = response->GetInt32() != 0;
  LogAgentProtocol(base::kLogDebug,
                   std::string("QxGlobalstatClient: got result code -> ") +
                       (m_result ? "1" : "0"));
  // A refusal is the agent's answer, not a failed exchange.
  return true;
}

bool QxGlobalstatClient::GetResult() const { return m_result; }

// ---------------------------------------------------------------------------
// QxGlobalstatServer

QxGlobalstatServer::QxGlobalstatServer(const Handler& handler)
    : m_handler(handler) {}

QxGlobalstatServer::~QxGlobalstatServer() = default;

int QxGlobalstatServer::GetProtocolId() const {
  return ipc::kProtocolIdGlobalstat;
}

bool QxGlobalstatServer::BuildResponse(ipc::QxPDU* request,
                                       ipc::QxPDU* response) {
  // The handle is taken from the connection before the body is read.
  const int handle = ConnectionHandle(request);

  const int32_t count = ipc::GetCount(
      request, "QxGlobalstatServer: invalid number of stat objects",
      kMaxGlobalstatPairs);
  GlobalstatPairs pairs;
  // Capacity comes from ReserveAhead(count) rather than count itself; emplace_back grows the
  // vector for any pairs beyond it.
  pairs.reserve(ipc::ReserveAhead(count));
  for (int32_t i = 0; i < count; ++i) {
    // Code and value are read in separate statements because two reads inside one call's arguments
    // would run in unspecified order, and the code must come first.
    const int32_t code = request->GetInt32();
    const int32_t value = request->GetInt32();
    pairs.emplace_back(code, value);
  }

  // An empty handler throws boost's bad_function_call here.
  const bool accepted = m_handler(GlobalstatServerRequest{handle, pairs});
  LogAgentProtocol(base::kLogDebug,
                   std::string("QxGlobalstatServer: sending response -> ") +
                       (accepted ? "1" : "0"));
  // The AddInt32 result is the exchange's result; a refusal is written as 0 and still returns
  // true.
  return response->AddInt32(accepted ? 1 : 0);
}

}  // namespace mobex
}  // namespace quvex
