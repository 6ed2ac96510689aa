// The control agent's replies as the clients of its protocols read them from
// the connection: the configuration reply and the replies to the
// configuration store and to each statistics protocol.
//
// Input: one byte choosing the client (its value modulo 5: configuration,
// store, statistics, extended statistics, global statistics), then the reply
// bytes as the agent sends them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/peer_connection.h"
#include "ipc/protocols/qx_config_protocol.h"
#include "ipc/protocols/qx_config_store_protocol.h"
#include "ipc/protocols/qx_globalstat_protocol.h"
#include "ipc/protocols/qx_qdp_unit.h"
#include "ipc/protocols/qx_virstat_ex_protocol.h"
#include "ipc/protocols/qx_virstat_protocol.h"

namespace {

using quvex::fuzz::FuzzInput;
using quvex::fuzz::PeerConnection;
namespace mobex = quvex::mobex;

// What the programs send: the daemon's configuration kind, a few counters and
// records. Only the replies matter here.
const mobex::GlobalstatPairs kCounters = {{1, 10}, {2, 0}};
const mobex::VirstatObjects kObjects = {{"/vol/a", 1}};
const mobex::VirstatUrls kUrls = {{"http://x/", {"y"}}};
const mobex::VirstatExRecords kRecords = {{"/vol/a", 0, "user", "Virus.A", 1, 2}};

void ParseConfigReply(quvex::ipc::QxPDU* reply) {
  mobex::QxConfigClient client(108, "quvex-nss", 1234, false);
  bool parsed = false;
  try {
    parsed = client.ParseResponse(reply);
  } catch (const std::exception&) {
  }
  // Values come only from a reply read to its end: a refused one leaves none.
  if (!parsed && !client.GetValues().empty()) {
    std::fprintf(stderr, "a refused configuration reply left %zu values\n",
                 client.GetValues().size());
    std::abort();
  }
  for (const auto& pair : client.GetValues()) {
    try {
      client.GetValue(pair.first);
    } catch (const std::exception&) {
      // An empty value is refused when asked for.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const int client = input.TakeByte() % 5;
  PeerConnection peer(input.RestData(), input.RestSize());
  quvex::ipc::QxQdpUnit reply;
  reply.SetConnection(peer.Connection());
  reply.SetTimeout(PeerConnection::Deadline());
  if (client == 0) {
    ParseConfigReply(&reply);
    return 0;
  }
  try {
    switch (client) {
      case 1:
        mobex::QxConfigStoreClient(108, "quvex-nss", 1234).ParseResponse(&reply);
        break;
      case 2:
        mobex::QxVirstatClient("quvex-nss", kObjects, kUrls).ParseResponse(&reply);
        break;
      case 3:
        mobex::QxVirstatExClient(kRecords).ParseResponse(&reply);
        break;
      default:
        mobex::QxGlobalstatClient(kCounters).ParseResponse(&reply);
        break;
    }
  } catch (const std::exception&) {
  }
  return 0;
}
