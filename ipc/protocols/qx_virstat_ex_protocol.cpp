// The extended statistics protocol (id 8211): QxVirstatExClient and
// QxVirstatExServer.
#include "ipc/protocols/qx_virstat_ex_protocol.h"

#include <string>

#include "base/qx_log.h"
#include "ipc/protocols/qx_agent_log.h"
#include "ipc/protocols/qx_agent_wire.h"
#include "ipc/protocols/qx_protocol_ids.h"
#include "ipc/protocols/qx_wire_reading.h"
#include "ipc/sessions/qx_pdu.h"

namespace quvex {
namespace mobex {

namespace {

// The only answer the server gives; the client accepts any value other than 0, so this 1 and any
// other nonzero value both count as success.
constexpr int32_t kServerReply = 1;

}  // namespace

// ---------------------------------------------------------------------------
// QxVirstatExClient

QxVirstatExClient::QxVirstatExClient(const VirstatExRecords& records)
    : m_records(records) {}

QxVirstatExClient::~QxVirstatExClient() = default;

int QxVirstatExClient::GetProtocolId() const {
  return ipc::kProtocolIdVirstatEx;
}

bool QxVirstatExClient::BuildRequest(ipc::QxPDU* request) {
  // The count goes first so the server knows how many records follow. The server refuses counts
  // above kMaxVirstatExRecords (65536) with a std::domain_error before it reads any record.
  if (!request->AddInt32(static_cast<int32_t>(m_records.size()))) return false;
  for (const VirstatExRecord& record : m_records) {
    // The encoding has no tags, so these six writes must stay in the same order as the server's
    // reads in BuildResponse.
    if (!request->AddString(record.object) ||
        !request->AddInt32(record.number) || !request->AddString(record.user) ||
        !request->AddString(record.virus) ||
        !request->AddInt32(record.infection_type) ||
        !request->AddInt32(record.treatment)) {
      return false;
    }
  }
  // Logged only after every write has succeeded, so a failed build logs nothing.
  LogAgentProtocol(base::kLogDebug, "VirstatExClient: sending an update for " +
                                        UnsignedText(m_records.size()) +
                                        " infected objects");
  return true;
}

bool QxVirstatExClient::ParseResponse(ipc::QxPDU* response) {
  // A missing connection or a transport failure throws here rather than returning false.
  const int32_t value = response->GetInt32();
  LogAgentProtocol(base::kLogDebug, "QxVirstatExClient: got result code -> " +
                                        UnsignedText(value));
  return value != 0;
}

// ---------------------------------------------------------------------------
// QxVirstatExServer

QxVirstatExServer::QxVirstatExServer(const Handler& handler)
    : m_handler(handler) {}

QxVirstatExServer::~QxVirstatExServer() = default;

int QxVirstatExServer::GetProtocolId() const {
  return ipc::kProtocolIdVirstatEx;
}

bool QxVirstatExServer::BuildResponse(ipc::QxPDU* request,
                                      ipc::QxPDU* response) {
  const int handle = ConnectionHandle(request);

  // A negative count or one above 65536 throws before any record is read. For example, 70000 gives
  // the text with " (70000 is more than 65536)" appended.
  const int32_t count = ipc::GetCount(
      request, "VirstatExServer: invalid number of infected objects",
      kMaxVirstatExRecords);
  VirstatExRecords records;
  // At most kMaxReserveAhead (64) entries are reserved. A count of 65536 reserves 64, and the
  // vector grows only as records really arrive; a count of 0 reserves nothing.
  records.reserve(ipc::ReserveAhead(count));
  for (int32_t i = 0; i < count; ++i) {
    // Any failed read throws out of the loop, so the handler is never called and no reply is
    // written.
    VirstatExRecord record;
    record.object = request->GetString();
    record.number = request->GetInt32();
    record.user = request->GetString();
    record.virus = request->GetString();
    record.infection_type = request->GetInt32();
    record.treatment = request->GetInt32();
    records.push_back(std::move(record));
  }
  LogAgentProtocol(
      base::kLogDebug,
      "StatServer: got info about " + UnsignedText(count) + " blocked objects");

  // An empty handler throws boost's bad_function_call here.
  m_handler(VirstatExServerRequest{handle, records});
  // The handler is called once, after all records are read. The request refers to the local
  // vector, which lives until the handler returns. If the handler throws, no reply is added.
  return response->AddInt32(kServerReply);
}

}  // namespace mobex
}  // namespace quvex
