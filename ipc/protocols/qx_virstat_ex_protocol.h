// The extended statistics protocol (id 8211): one record per infected object,
// sent to the control agent.
//
// Request: int32 n (0 allowed), then n records, each: string object, int32
// number, string user, string virus, int32 infection type, int32 treatment.
// Reply: int32, 1 from the server. The client fails the exchange when the
// reply is 0, so the caller's Execute returns false and the session closes
// the connection.
//
// Thread-safety: a client object serves one exchange on the caller's thread
// and holds a reference to the caller's records, which must outlive the
// exchange. A server object may serve several exchanges at once; it keeps no
// state besides its handler, which must itself be safe for concurrent calls.
#ifndef QUVEX_IPC_PROTOCOLS_QX_VIRSTAT_EX_PROTOCOL_H_
#define QUVEX_IPC_PROTOCOLS_QX_VIRSTAT_EX_PROTOCOL_H_

#include <boost/function.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/protocols/qx_qdp_protocol.h"

namespace quvex {
namespace mobex {

// One infection record. As the daemon fills it: the file's path, 0, the user
// who last changed the file, the virus name, a QxInfectionType value and the
// treatment flags of the scan result.
struct VirstatExRecord {
  std::string object;
  int32_t number = 0;
  std::string user;
  std::string virus;
  int32_t infection_type = 0;
  int32_t treatment = 0;
};
typedef std::vector<VirstatExRecord> VirstatExRecords;

// The most records an extended statistics request may announce.
constexpr int32_t kMaxVirstatExRecords = 65536;

// What the server hands its handler; the records live until the handler
// returns.
struct VirstatExServerRequest {
  int handle;  // descriptor of the request's connection
  const VirstatExRecords& records;
};

class QxVirstatExClient : public ipc::QxQdpClientProtocol {
 public:
  // The records are referenced, not copied: temporaries are refused.
  explicit QxVirstatExClient(const VirstatExRecords& records);
  explicit QxVirstatExClient(VirstatExRecords&& records) = delete;
  ~QxVirstatExClient() override;

  int GetProtocolId() const override;
  // Writes the count and the records; false at the first failed write.
  bool BuildRequest(ipc::QxPDU* request) override;
  // True when the agent's reply is not 0.
  bool ParseResponse(ipc::QxPDU* response) override;

 private:
  const VirstatExRecords& m_records;
};

class QxVirstatExServer : public ipc::QxQdpServerProtocol {
 public:
  typedef boost::function<void(const VirstatExServerRequest&)> Handler;

  // The handler is copied; an empty one makes every request fail with
  // boost's bad_function_call.
  explicit QxVirstatExServer(const Handler& handler);
  ~QxVirstatExServer() override;

  int GetProtocolId() const override;
  // Reads the records, calls the handler once, answers 1. A negative count
  // throws std::domain_error.
  bool BuildResponse(ipc::QxPDU* request, ipc::QxPDU* response) override;

 private:
  const Handler m_handler;
};

}  // namespace mobex
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_QX_VIRSTAT_EX_PROTOCOL_H_
