// Seeds of the control agent's protocols: each client's request as it builds
// it (with the protocol id the session sends first), and the agent's reply as
// the server protocol answers that request.
#include <memory>
#include <string>
#include <vector>

#include "fuzz/seeds/seed_sink.h"
#include "fuzz/support/peer_connection.h"
#include "ipc/protocols/qx_config_protocol.h"
#include "ipc/protocols/qx_config_store_protocol.h"
#include "ipc/protocols/qx_globalstat_protocol.h"
#include "ipc/protocols/qx_protocol_ids.h"
#include "ipc/protocols/qx_qdp_unit.h"
#include "ipc/protocols/qx_virstat_ex_protocol.h"
#include "ipc/protocols/qx_virstat_protocol.h"

namespace quvex {
namespace fuzz {
namespace {

// Configuration values shared by the config server's answer and the first store client's request.
// The last value is empty, so both encoders also write a value with no text.
const mobex::ConfigValues kValues = {{"General/ScanType", "Auto"},
                                     {"Actions/OnInfected", "Quarantine,Report"},
                                     {"Logging/Level", ""}};
// The counter pairs include a zero and a negative value next to an ordinary one.
const mobex::GlobalstatPairs kCounters = {{1, 10}, {2, 0}, {45, -1}};
// The second object has an empty name and a zero count.
const mobex::VirstatObjects kObjects = {{"/vol/a", 1}, {"", 0}};
const mobex::VirstatUrls kUrls = {{"http://x/", {"y", ""}}};
// The second record's path ends in a newline, and its user and virus are empty, so string fields
// with a line break or no text reach the reader.
const mobex::VirstatExRecords kRecords = {{"/vol/a", 0, "user", "Virus.A", 1, 2},
                                          {"/vol/b\n", 0, "", "", 0, 0}};

// The request is ignored: the answer is always ok with kValues.
mobex::ConfigServerReply AnswerConfig(const mobex::ConfigServerRequest&) {
  mobex::ConfigServerReply reply;
  reply.ok = true;
  reply.values = kValues;
  return reply;
}
// Every field of the reply is left at its default, which gives the refused config seed.
mobex::ConfigServerReply RefuseConfig(const mobex::ConfigServerRequest&) {
  return mobex::ConfigServerReply();
}
// The store answer comes only from these: Accept or Refuse. Record, RecordEx and AcceptCounters
// make no decision beyond that, so the seeds hold just what each server encodes.
bool Accept(const mobex::ConfigStoreRequest&) { return true; }
bool Refuse(const mobex::ConfigStoreRequest&) { return false; }
void Record(const mobex::VirstatServerRequest&) {}
void RecordEx(const mobex::VirstatExServerRequest&) {}
bool AcceptCounters(const mobex::GlobalstatServerRequest&) { return true; }

// One exchange as the two ends encode it.
struct Exchange {
  const char* name;
  // This is written as the first byte of each reply seed. In the list below it runs 0 to 4:
  // config, store, virstat, virstatex, globalstat.
  int client;  // the agent replies target's choice byte
  std::shared_ptr<ipc::QxQdpClientProtocol> request;
  std::shared_ptr<ipc::QxQdpServerProtocol> answer;
};

std::string RequestBytes(ipc::QxQdpClientProtocol& client) {
  // No connection is set, so the unit only buffers what the client writes, and GetData returns
  // those bytes.
  ipc::QxQdpUnit unit;
  client.BuildRequest(&unit);
  return unit.GetData();
}

std::string ReplyBytes(ipc::QxQdpServerProtocol& server, const std::string& request) {
  // The request bytes are served through a peer, so BuildResponse reads them as it would from a
  // socket.
  PeerConnection peer(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  ipc::QxQdpUnit in;
  in.SetConnection(peer.Connection());
  in.SetTimeout(PeerConnection::Deadline());
  ipc::QxQdpUnit out;
  server.BuildResponse(&in, &out);
  return out.GetData();
}

}  // namespace

void WriteAgentSeeds(SeedSink& sink) {
  // The two config exchanges differ only in the client's last argument and the server's answer.
  // The two store exchanges differ in whether values are passed.
  const std::vector<Exchange> exchanges = {
      {"config", 0, std::make_shared<mobex::QxConfigClient>(108, "quvex-nss", 4321, false),
       std::make_shared<mobex::QxConfigServer>(AnswerConfig)},
      {"config-again-refused", 0,
       std::make_shared<mobex::QxConfigClient>(108, "quvex-nss", 4321, true),
       std::make_shared<mobex::QxConfigServer>(RefuseConfig)},
      {"store", 1, std::make_shared<mobex::QxConfigStoreClient>(108, "quvex-nss", 4321, kValues),
       std::make_shared<mobex::QxConfigStoreServer>(Accept)},
      {"store-refused", 1, std::make_shared<mobex::QxConfigStoreClient>(108, "quvex-nss", 4321),
       std::make_shared<mobex::QxConfigStoreServer>(Refuse)},
      {"virstat", 2, std::make_shared<mobex::QxVirstatClient>("quvex-nss", kObjects, kUrls),
       std::make_shared<mobex::QxVirstatServer>(Record)},
      {"virstatex", 3, std::make_shared<mobex::QxVirstatExClient>(kRecords),
       std::make_shared<mobex::QxVirstatExServer>(RecordEx)},
      {"globalstat", 4, std::make_shared<mobex::QxGlobalstatClient>(kCounters),
       std::make_shared<mobex::QxGlobalstatServer>(AcceptCounters)},
  };
  // This collects each request with its id prefix into one stream.
  std::string all;
  for (const Exchange& exchange : exchanges) {
    // The 4-byte big-endian protocol id comes first, as the session sends it. An id of 5 gives 00
    // 00 00 05.
    const std::string request =
        BigEndian32(static_cast<uint32_t>(exchange.request->GetProtocolId())) +
        RequestBytes(*exchange.request);
    sink.Write("agent_requests", exchange.name, request);
    all += request;
    sink.Write("agent_replies", exchange.name,
               Byte(exchange.client) + ReplyBytes(*exchange.answer, RequestBytes(*exchange.request)));
  }
  // A persistent client's connection: every exchange in sequence.
  sink.Write("agent_requests", "all-in-sequence", all);
}

}  // namespace fuzz
}  // namespace quvex
