// The statistics protocol (id 8196): blocked objects and blocked URLs with
// their counts, sent to the control agent.
//
// Request: int32 version (the client sends QxVirstatProtoVersion, 4; the
// server accepts 3 and 4), string name, int32 n, n times {string object,
// int32 count}, and for version 4 only: int32 m, m times {string url, int32 k,
// k strings}. Reply: int32, 1 from the server; the client succeeds when it is
// not 0. Neither program sends these statistics; the classes complete the
// protocol library and serve the stand-in agent.
//
// Thread-safety: a client object serves one exchange on the caller's thread
// and holds references to the caller's lists, which must outlive the exchange.
// A server object may serve several exchanges at once; it keeps no state
// besides its handler, which must itself be safe for concurrent calls.
#ifndef QUVEX_IPC_PROTOCOLS_QX_VIRSTAT_PROTOCOL_H_
#define QUVEX_IPC_PROTOCOLS_QX_VIRSTAT_PROTOCOL_H_

#include <boost/function.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipc/protocols/qx_qdp_protocol.h"

namespace quvex {
namespace mobex {

// The version a client sends; a server also accepts the previous one (3),
// which has no URL part.
constexpr int32_t QxVirstatProtoVersion = 4;

// A blocked object and how often it was blocked.
typedef std::pair<std::string, int32_t> VirstatObject;
typedef std::vector<VirstatObject> VirstatObjects;
// A blocked URL and its strings.
typedef std::pair<std::string, std::vector<std::string>> VirstatUrl;
typedef std::vector<VirstatUrl> VirstatUrls;

// The most entries of each list of a statistics request.
constexpr int32_t kMaxVirstatObjects = 65536;
constexpr int32_t kMaxVirstatUrls = 65536;
constexpr int32_t kMaxVirstatUrlTexts = 65536;

// What the server hands its handler: copies of everything it read.
struct VirstatServerRequest {
  int handle = -1;      // descriptor of the connection the request came on
  int32_t version = 0;  // 3 or 4
  std::string name;
  VirstatObjects objects;
  VirstatUrls urls;  // empty for version 3
};

class QxVirstatClient : public ipc::QxQdpClientProtocol {
 public:
  // The name is copied; the lists are referenced and must outlive the
  // exchange, so temporaries are refused at compile time.
  QxVirstatClient(const std::string& name, const VirstatObjects& objects,
                  const VirstatUrls& urls);
  QxVirstatClient(const std::string& name, VirstatObjects&& objects,
                  const VirstatUrls& urls) = delete;
  QxVirstatClient(const std::string& name, const VirstatObjects& objects,
                  VirstatUrls&& urls) = delete;
  ~QxVirstatClient() override;

  int GetProtocolId() const override;
  // Writes the whole request with version 4; false at the first failed write.
  bool BuildRequest(ipc::QxPDU* request) override;
  // True when the agent's reply is not 0.
  bool ParseResponse(ipc::QxPDU* response) override;

 private:
  const std::string m_name;
  const VirstatObjects& m_objects;
  const VirstatUrls& m_urls;
};

class QxVirstatServer : public ipc::QxQdpServerProtocol {
 public:
  typedef boost::function<void(const VirstatServerRequest&)> Handler;

  // The handler is copied; an empty one makes every request fail with
  // boost's bad_function_call.
  explicit QxVirstatServer(const Handler& handler);
  ~QxVirstatServer() override;

  int GetProtocolId() const override;
  // Reads the request, calls the handler once, answers 1. A version other
  // than 3 or 4 is logged at WARN and throws QxException with the same text,
  // without an answer. A negative count throws std::domain_error.
  bool BuildResponse(ipc::QxPDU* request, ipc::QxPDU* response) override;

 private:
  const Handler m_handler;
};

}  // namespace mobex
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_QX_VIRSTAT_PROTOCOL_H_
