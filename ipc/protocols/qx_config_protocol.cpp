// The configuration protocol (id 8195): QxConfigClient and QxConfigServer.
//
// Failures are exceptions: the parsing or building operation logs each one
// once at ERROR on the "ipc" channel and throws it on, and the session then
// fails the exchange and closes the connection (a reply read only in part
// leaves the stream at an unknown place, so the connection cannot be reused).
#include "ipc/protocols/qx_config_protocol.h"

#include <exception>
#include <string>
#include <utility>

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

constexpr int32_t kRequestTypeFirst = 1;
constexpr int32_t kRequestTypeNotFirst = 3;
constexpr int32_t kReplyType = 2;
constexpr int32_t kReplyCodeSuccess = 1;
constexpr int32_t kReplyCodeFailure = 2;

}  // namespace

// ---------------------------------------------------------------------------
// QxConfigClient

QxConfigClient::QxConfigClient(int kind, const std::string& component, int pid,
                               bool not_first)
    : m_replyCode(0),
      m_kind(kind),
      m_component(component),
      m_pid(pid),
      m_notFirst(not_first) {}

QxConfigClient::~QxConfigClient() = default;

int QxConfigClient::GetProtocolId() const { return ipc::kProtocolIdConfig; }

bool QxConfigClient::BuildRequest(ipc::QxPDU* request) {
  return request->AddInt32(m_notFirst ? kRequestTypeNotFirst
                                      : kRequestTypeFirst) &&
         request->AddInt32(m_kind) && request->AddString(m_component) &&
         request->AddInt32(m_pid);
}

bool QxConfigClient::ParseResponse(ipc::QxPDU* response) {
  // No value of an earlier or a failed reply may survive this one.
  m_values.clear();
  try {
    const int32_t type = response->GetInt32();
    if (type != kReplyType) {
      throw base::QxException("ConfigClient::invalid response type ->" +
                              std::to_string(type));
    }
    m_replyCode = response->GetInt32();
    if (m_replyCode != kReplyCodeSuccess) {
      throw base::QxException(
          "ConfigClient::ParseResponse - invalid response code");
    }
    const int32_t count = ipc::GetCount(
        response, "ConfigClient::ParseResponse - invalid number of values",
        kMaxConfigValues);
    // The pairs are collected aside, so a reply that breaks off midway
    // leaves no partial configuration behind.
    ConfigValues values;
    GetConfigPairs(response, count, values);
    m_values.swap(values);
    return true;
  } catch (const std::exception& e) {
    LogAgentProtocol(base::kLogError,
                     std::string("in parse client response: ") + e.what());
    throw;
  }
}

std::string QxConfigClient::GetValue(const std::string& key) const {
  const auto it = m_values.find(key);
  if (it == m_values.end()) {
    LogAgentProtocol(base::kLogError,
                     "ConfigClient::GetValue(" + key + ") - unknown parameter");
    throw base::QxException("ConfigClient::GetValue(" + key +
                            ") error - unknown parameter");
  }
  if (it->second.empty()) {
    LogAgentProtocol(base::kLogError,
                     "ConfigClient::GetValue(" + key + ") - undefined value");
    throw base::QxException("ConfigClient::GetValue(" + key +
                            ") error - value doesn't defined");
  }
  return it->second;
}

// ---------------------------------------------------------------------------
// QxConfigServer

QxConfigServer::QxConfigServer(const Handler& handler) : m_handler(handler) {}

QxConfigServer::~QxConfigServer() = default;

int QxConfigServer::GetProtocolId() const { return ipc::kProtocolIdConfig; }

bool QxConfigServer::BuildResponse(ipc::QxPDU* request, ipc::QxPDU* response) {
  try {
    ConfigServerRequest query;
    const int32_t type = request->GetInt32();
    if (type != kRequestTypeFirst && type != kRequestTypeNotFirst) {
      throw base::QxException("ConfigServer::invalid request type ->" +
                              std::to_string(type));
    }
    query.descriptor = ConnectionHandle(request);
    query.kind = request->GetInt32();
    query.component = request->GetString();
    query.pid = request->GetInt32();
    query.not_first = (type == kRequestTypeNotFirst);
    query.remote_address = request->GetRemoteAddressAsString();

    // An empty handler throws boost's bad_function_call here.
    const ConfigServerReply reply = m_handler(query);

    if (!response->AddInt32(kReplyType) ||
        !response->AddInt32(reply.ok ? kReplyCodeSuccess : kReplyCodeFailure) ||
        !response->AddInt32(static_cast<int32_t>(reply.values.size()))) {
      throw base::QxException("ConfigServer::BuildResponse - error on header");
    }
    std::string failed_key;
    if (!AddConfigPairs(response, reply.values, &failed_key)) {
      throw base::QxException(
          "ConfigServer::BuildResponse - error on option '" + failed_key + "'");
    }
    return true;
  } catch (const std::exception& e) {
    LogServerResponseFailure(e);
    throw;
  }
}

}  // namespace mobex
}  // namespace quvex
