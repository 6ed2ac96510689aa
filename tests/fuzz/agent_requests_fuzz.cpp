// Requests to the control agent as the agent's side of every protocol reads
// them: QxServerSession picks the protocol by the id the client sends and the
// server protocol reads its request, for any number of exchanges in sequence
// on one connection, as the stand-in agent serves them.
//
// The handlers answer at once; they only hand the values they are given back
// into the reply, so that what was read is also written.
//
// Input: the client's bytes (protocol id, request, next protocol id, ...).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "base/qx_time.h"
#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/peer_connection.h"
#include "ipc/protocols/qx_config_protocol.h"
#include "ipc/protocols/qx_config_store_protocol.h"
#include "ipc/protocols/qx_globalstat_protocol.h"
#include "ipc/protocols/qx_virstat_ex_protocol.h"
#include "ipc/protocols/qx_virstat_protocol.h"
#include "ipc/sessions/qx_server_session.h"

namespace {

namespace mobex = quvex::mobex;
using quvex::fuzz::PeerConnection;

mobex::ConfigServerReply OnConfig(const mobex::ConfigServerRequest& request) {
  mobex::ConfigServerReply reply;
  reply.ok = request.kind == 108;
  reply.values["General/Component"] = request.component;
  reply.values["General/Remote"] = request.remote_address;
  return reply;
}

bool OnStore(const mobex::ConfigStoreRequest& request) { return !request.values.empty(); }
void OnVirstat(const mobex::VirstatServerRequest&) {}
void OnVirstatEx(const mobex::VirstatExServerRequest&) {}
bool OnGlobalstat(const mobex::GlobalstatServerRequest& request) { return !request.pairs.empty(); }

quvex::ipc::QxServerSession* g_session = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  // The protocols and the session live as long as the process.
  g_session = new quvex::ipc::QxServerSession();
  g_session->Register(new mobex::QxConfigServer(OnConfig));
  g_session->Register(new mobex::QxConfigStoreServer(OnStore));
  g_session->Register(new mobex::QxVirstatServer(OnVirstat));
  g_session->Register(new mobex::QxVirstatExServer(OnVirstatEx));
  g_session->Register(new mobex::QxGlobalstatServer(OnGlobalstat));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  PeerConnection peer(data, size);
  try {
    // As the agent does: the next exchange until one fails or the peer is done.
    while (g_session->Serve(peer.Connection(), PeerConnection::Deadline())) {
    }
  } catch (const std::exception&) {
  }
  return 0;
}
