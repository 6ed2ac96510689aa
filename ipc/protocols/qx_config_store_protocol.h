// The configuration-store protocol (id 8206) of the control agent.
//
// The opposite direction of the configuration protocol: a component hands a
// set of (key, value) texts to the agent, which answers success or failure.
// QxConfigStoreClient sends; QxConfigStoreServer is the agent's side and hands
// every request to a handler. Neither program of the system stores values;
// the classes complete the protocol library and serve the stand-in agent.
//
// Wire format (encoding of the data unit):
//   request: int32 kind, string component, int32 process id, int32 n,
//            then n times string key, string value in ascending key order
//   reply:   int32 type (always 2), int32 code (1 success, 2 failure)
//
// Thread-safety: a client object serves one exchange on the caller's thread.
// A server object may serve several exchanges at once; it keeps no state
// besides its handler, which must itself be safe for concurrent calls.
#ifndef QUVEX_IPC_PROTOCOLS_QX_CONFIG_STORE_PROTOCOL_H_
#define QUVEX_IPC_PROTOCOLS_QX_CONFIG_STORE_PROTOCOL_H_

#include <boost/function.hpp>
#include <cstdint>
#include <string>

#include "ipc/protocols/qx_config_protocol.h"
#include "ipc/protocols/qx_qdp_protocol.h"

namespace quvex {
namespace mobex {

// The most (key, value) pairs a store request may announce.
constexpr int32_t kMaxConfigStoreValues = 65536;

// What the agent receives with one store request.
struct ConfigStoreRequest {
  int descriptor = -1;  // of the connection the request came on
  int32_t kind = 0;
  std::string component;
  int32_t pid = 0;
  std::string remote_address;  // the connection's remote address spec
  ConfigValues values;         // a key sent twice keeps the later value
};

class QxConfigStoreClient : public ipc::QxQdpClientProtocol {
 public:
  // A process id of 0 is replaced by the caller's own process id.
  QxConfigStoreClient(int kind, const std::string& component, int pid);
  QxConfigStoreClient(int kind, const std::string& component, int pid,
                      const ConfigValues& values);
  ~QxConfigStoreClient() override;

  int GetProtocolId() const override;

  // Appends kind, component, process id, the pair count and the pairs in map
  // order; false at the first append that reports false.
  bool BuildRequest(ipc::QxPDU* request) override;

  // A type other than 2 throws QxException "ConfigStoreClient::invalid
  // response type ->" + type; a code other than 1 is kept and throws
  // "ConfigStoreClient::ParseResponse - invalid response code". Failures are
  // logged at ERROR on the "ipc" channel and thrown on.
  bool ParseResponse(ipc::QxPDU* response) override;

  // The values to send; may be filled before the exchange.
  ConfigValues& Values() { return m_values; }
  const ConfigValues& Values() const { return m_values; }
  int32_t GetPid() const { return m_pid; }
  // 0 until a reply code has been read, then that code.
  int32_t GetReplyCode() const { return m_replyCode; }

 private:
  int32_t m_replyCode;
  int32_t m_kind;
  std::string m_component;
  int32_t m_pid;
  ConfigValues m_values;
};

class QxConfigStoreServer : public ipc::QxQdpServerProtocol {
 public:
  // Returns true when the values were accepted (reply code 1, else 2).
  typedef boost::function<bool(const ConfigStoreRequest&)> Handler;

  explicit QxConfigStoreServer(const Handler& handler);
  ~QxConfigStoreServer() override;

  int GetProtocolId() const override;

  // Reads one request (a negative pair count throws), asks the handler and
  // writes the reply; a failing append throws QxException
  // "ConfigServer::BuildResponse - error on header". Failures are logged at
  // ERROR on the "ipc" channel ("in build response to client: ...") and
  // thrown on.
  bool BuildResponse(ipc::QxPDU* request, ipc::QxPDU* response) override;

 private:
  const Handler m_handler;
};

}  // namespace mobex
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_QX_CONFIG_STORE_PROTOCOL_H_
