// The configuration-store protocol (id 8206): QxConfigStoreClient and
// QxConfigStoreServer.
//
// Failures are logged once at ERROR on the "ipc" channel by the operation that
// met them and thrown on to the session, which fails the exchange.
#include "ipc/protocols/qx_config_store_protocol.h"

#include <unistd.h>

#include <exception>
#include <string>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "ipc/protocols/qx_agent_log.h"
#include "ipc/protocols/qx_agent_wire.h"
#include "ipc/protocols/qx_protocol_ids.h"
#include "ipc/protocols/qx_wire_reading.h"
#include "ipc/sessions/qx_pdu.h"

namespace quvex {
namespace mobex {

namespace {

// The reply header matches the configuration protocol's: type 2, then code 1 when the handler
// accepted the values and 2 when it refused them.
constexpr int32_t kReplyType = 2;
constexpr int32_t kReplyCodeSuccess = 1;
constexpr int32_t kReplyCodeFailure = 2;

// A process id of 0 means this process: called with 0 in process 4321 it yields 4321, while any
// other value, negative ones included, goes out unchanged.
int32_t PidOrOwn(int pid) {
  return pid != 0 ? pid : static_cast<int32_t>(::getpid());
}

}  // namespace

// ---------------------------------------------------------------------------
// QxConfigStoreClient

QxConfigStoreClient::QxConfigStoreClient(int kind, const std::string& component,
                                         int pid)
    : m_replyCode(0),
      m_kind(kind),
      m_component(component),
      m_pid(PidOrOwn(pid)) {}

// Copies the caller's map; the three-argument constructor starts with none, so its request
// announces n = 0 unless Values() is filled before the exchange.
QxConfigStoreClient::QxConfigStoreClient(int kind, const std::string& component,
                                         int pid, const ConfigValues& values)
    : m_replyCode(0),
      m_kind(kind),
      m_component(component),
      m_pid(PidOrOwn(pid)),
      m_values(values) {}

QxConfigStoreClient::~QxConfigStoreClient() = default;

int QxConfigStoreClient::GetProtocolId() const {
  return ipc::kProtocolIdConfigStore;
}

// The && chain stops at the first append that reports false; the count is cast from the map size
// and goes out before the pairs, so it matches the number of pairs that follow.
bool QxConfigStoreClient::BuildRequest(ipc::QxPDU* request) {
  return request->AddInt32(m_kind) && request->AddString(m_component) &&
         request->AddInt32(m_pid) &&
         request->AddInt32(static_cast<int32_t>(m_values.size())) &&
         AddConfigPairs(request, m_values, nullptr);
}

bool QxConfigStoreClient::ParseResponse(ipc::QxPDU* response) {
  try {
    const int32_t type = response->GetInt32();
    if (type != kReplyType) {
      throw base::QxException("ConfigStoreClient::invalid response type ->" +
                              std::to_string(type));
    }
    // The code is stored before it is checked, so after the throw for code 2 a caller can still
    // read 2 from GetReplyCode.
    m_replyCode = response->GetInt32();
    if (m_replyCode != kReplyCodeSuccess) {
      throw base::QxException(
          "ConfigStoreClient::ParseResponse - invalid response code");
    }
    return true;
  } catch (const std::exception& e) {
    LogAgentProtocol(base::kLogError,
                     std::string("in parse client response: ") + e.what());
    // A bare throw rethrows the caught object itself, keeping its dynamic type for the session.
    throw;
  }
}

// ---------------------------------------------------------------------------
// QxConfigStoreServer

QxConfigStoreServer::QxConfigStoreServer(const Handler& handler)
    : m_handler(handler) {}

QxConfigStoreServer::~QxConfigStoreServer() = default;

int QxConfigStoreServer::GetProtocolId() const {
  return ipc::kProtocolIdConfigStore;
}

bool QxConfigStoreServer::BuildResponse(ipc::QxPDU* request,
                                        ipc::QxPDU* response) {
  try {
    ConfigStoreRequest query;
    query.descriptor = ConnectionHandle(request);
    // Fields are read in wire order (kind, component, pid, count); the remote address comes from
    // the connection, not the stream.
    query.kind = request->GetInt32();
    query.component = request->GetString();
    query.pid = request->GetInt32();
    // The count goes through GetCount with the store limit before any pair is read, so no pair is
    // read for a count it refuses.
    const int32_t count = ipc::GetCount(
        request, "ConfigStoreServer::BuildResponse - invalid number of values",
        kMaxConfigStoreValues);
    query.remote_address = request->GetRemoteAddressAsString();
    GetConfigPairs(request, count, query.values);

    // An empty handler throws boost's bad_function_call here.
    const bool ok = m_handler(query);

    // The header is written only after the handler returns; a refusal still makes a complete reply
    // with code 2, and the exchange reports success.
    if (!response->AddInt32(kReplyType) ||
        !response->AddInt32(ok ? kReplyCodeSuccess : kReplyCodeFailure)) {
      throw base::QxException("ConfigServer::BuildResponse - error on header");
    }
    return true;
  } catch (const std::exception& e) {
    // Logged once here, then rethrown so the session fails the exchange.
    LogServerResponseFailure(e);
    throw;
  }
}

}  // namespace mobex
}  // namespace quvex
