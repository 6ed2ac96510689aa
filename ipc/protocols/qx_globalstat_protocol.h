// The global statistics protocol (id 8197): numbered counters sent to the
// control agent.
//
// Request: int32 n (the daemon sends 45), then n pairs {int32 code, int32
// value}. Reply: int32, 1 when the server's handler accepted the counters,
// else 0. The client completes the exchange either way and keeps the answer
// for GetResult: a refusal is not a failed exchange.
//
// Thread-safety: a client object serves one exchange on the caller's thread
// and holds a reference to the caller's pairs, which must outlive the
// exchange. A server object may serve several exchanges at once; it keeps no
// state besides its handler, which must itself be safe for concurrent calls.
#ifndef QUVEX_IPC_PROTOCOLS_QX_GLOBALSTAT_PROTOCOL_H_
#define QUVEX_IPC_PROTOCOLS_QX_GLOBALSTAT_PROTOCOL_H_

#include <boost/function.hpp>
#include <cstdint>
#include <utility>
#include <vector>

#include "ipc/protocols/qx_qdp_protocol.h"

namespace quvex {
namespace mobex {

// A counter: {code, value}.
typedef std::pair<int32_t, int32_t> GlobalstatPair;
typedef std::vector<GlobalstatPair> GlobalstatPairs;

// The most counter pairs a global statistics request may announce.
constexpr int32_t kMaxGlobalstatPairs = 65536;

// What the server hands its handler; the pairs live until the handler returns.
struct GlobalstatServerRequest {
  int handle;  // descriptor of the request's connection
  const GlobalstatPairs& pairs;
};

class QxGlobalstatClient : public ipc::QxQdpClientProtocol {
 public:
  // The pairs are referenced, not copied: temporaries are refused.
  explicit QxGlobalstatClient(const GlobalstatPairs& pairs);
  explicit QxGlobalstatClient(GlobalstatPairs&& pairs) = delete;
  ~QxGlobalstatClient() override;

  int GetProtocolId() const override;
  // Writes the count and the pairs; false at the first failed write.
  bool BuildRequest(ipc::QxPDU* request) override;
  // Stores (reply is not 0) as the result; true in every case.
  bool ParseResponse(ipc::QxPDU* response) override;

  // The agent's answer; false until a reply has been read.
  virtual bool GetResult() const;

 private:
  const GlobalstatPairs& m_pairs;
  bool m_result;
};

class QxGlobalstatServer : public ipc::QxQdpServerProtocol {
 public:
  typedef boost::function<bool(const GlobalstatServerRequest&)> Handler;

  // The handler is copied; an empty one makes every request fail with
  // boost's bad_function_call.
  explicit QxGlobalstatServer(const Handler& handler);
  ~QxGlobalstatServer() override;

  int GetProtocolId() const override;
  // Reads the pairs, asks the handler, answers 1 or 0. A negative count
  // throws std::domain_error.
  bool BuildResponse(ipc::QxPDU* request, ipc::QxPDU* response) override;

 private:
  const Handler m_handler;
};

}  // namespace mobex
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_QX_GLOBALSTAT_PROTOCOL_H_
