// The configuration protocol (id 8195) of the control agent.
//
// Both programs take their whole configuration from the control agent: the
// client sends one request naming the configuration kind, the component and
// its process id, and the agent answers with every (key, value) text of that
// component. QxConfigClient is the requesting side (run by the configuration
// loader over its agent session); QxConfigServer is the agent's side, which
// hands each request to a handler and encodes the handler's answer.
//
// Wire format (every integer 4 bytes big-endian, every string a 4-byte length
// followed by its bytes):
//   request: int32 type (1, or 3 when the not-first flag is set), int32 kind,
//            string component, int32 process id
//   reply:   int32 type (always 2), int32 code (1 success, 2 failure),
//            int32 n, then n times string key, string value in ascending
//            byte order of the keys
//
// Thread-safety: a QxConfigClient serves one exchange on the caller's thread
// and is read afterwards by that thread. A QxConfigServer may be registered
// once and used by several exchanges at the same time: it keeps no state
// besides its handler, which must itself be safe for concurrent calls.
#ifndef QUVEX_IPC_PROTOCOLS_QX_CONFIG_PROTOCOL_H_
#define QUVEX_IPC_PROTOCOLS_QX_CONFIG_PROTOCOL_H_

#include <boost/function.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "ipc/protocols/qx_qdp_protocol.h"

namespace quvex {
namespace mobex {

// Key text to value text, iterated in ascending byte order of the keys (the
// order in which the agent sends them).
typedef std::map<std::string, std::string> ConfigValues;

// The most (key, value) pairs a configuration reply may announce; far above
// the keys of any component.
constexpr int32_t kMaxConfigValues = 65536;

// What the agent learns about one configuration request.
struct ConfigServerRequest {
  int descriptor = -1;  // of the connection the request came on
  int32_t kind = 0;     // configuration kind (the programs ask 108)
  std::string component;
  int32_t pid = 0;             // process id of the requester
  bool not_first = false;      // the request type was 3
  std::string remote_address;  // the connection's remote address spec
};

// The agent's answer: ok selects reply code 1 (else 2); the values go out
// whatever the flag, in map order.
struct ConfigServerReply {
  bool ok = false;
  ConfigValues values;
};

class QxConfigClient : public ipc::QxQdpClientProtocol {
 public:
  // not_first selects the request type 3 instead of 1.
  QxConfigClient(int kind, const std::string& component, int pid,
                 bool not_first);
  ~QxConfigClient() override;

  int GetProtocolId() const override;

  // Appends type, kind, component and process id; false at the first append
  // that reports false.
  bool BuildRequest(ipc::QxPDU* request) override;

  // Reads the reply. A type other than 2 throws QxException
  // "ConfigClient::invalid response type ->" + type; a code other than 1 is
  // stored and throws "ConfigClient::ParseResponse - invalid response code";
  // a negative pair count throws as well, and so does one above
  // kMaxConfigValues (its text then ends in " (<count> is more than 65536)"). The values are taken only from a
  // reply read to its end (a key sent twice keeps the later value). Every
  // failure is logged at ERROR on the "ipc" channel and thrown on.
  bool ParseResponse(ipc::QxPDU* response) override;

  // The received value of one key. A key that did not come throws QxException
  // "ConfigClient::GetValue(<key>) error - unknown parameter", an empty value
  // "ConfigClient::GetValue(<key>) error - value doesn't defined"; both are
  // logged at ERROR on the "ipc" channel first.
  std::string GetValue(const std::string& key) const;

  // Every pair of the last successful reply.
  const ConfigValues& GetValues() const { return m_values; }
  // 0 until a reply code has been read, then that code.
  int32_t GetReplyCode() const { return m_replyCode; }

 private:
  int32_t m_replyCode;
  int32_t m_kind;
  std::string m_component;
  int32_t m_pid;
  bool m_notFirst;
  ConfigValues m_values;
};

class QxConfigServer : public ipc::QxQdpServerProtocol {
 public:
  typedef boost::function<ConfigServerReply(const ConfigServerRequest&)>
      Handler;

  // The handler is copied. An empty handler makes every request fail with
  // boost's bad_function_call.
  explicit QxConfigServer(const Handler& handler);
  ~QxConfigServer() override;

  int GetProtocolId() const override;

  // Reads one request, asks the handler and writes the reply. A request type
  // other than 1 or 3 throws QxException "ConfigServer::invalid request type
  // ->" + type; failing appends throw "ConfigServer::BuildResponse - error on
  // header" or "... - error on option '<key>'". Every failure is logged at
  // ERROR on the "ipc" channel ("in build response to client: ...") and
  // thrown on, so the session closes that connection.
  bool BuildResponse(ipc::QxPDU* request, ipc::QxPDU* response) override;

 private:
  const Handler m_handler;
};

}  // namespace mobex
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_QX_CONFIG_PROTOCOL_H_
