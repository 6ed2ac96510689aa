// The protocol numbers of the system.
//
// A client session sends the number of its protocol (4 bytes, big-endian) before
// each exchange, unless it is 0; a server session files its protocols under
// these numbers. The scan protocol of quvexd has 0: nothing precedes its request.
#ifndef QUVEX_IPC_PROTOCOLS_QX_PROTOCOL_IDS_H_
#define QUVEX_IPC_PROTOCOLS_QX_PROTOCOL_IDS_H_

namespace quvex {
namespace ipc {

constexpr int kProtocolIdScan = 0;            // ScanProto
constexpr int kProtocolIdConfig = 8195;       // QxConfigClient, QxConfigServer
constexpr int kProtocolIdVirstat = 8196;      // QxVirstatClient, QxVirstatServer
constexpr int kProtocolIdGlobalstat = 8197;   // QxGlobalstatClient, QxGlobalstatServer
constexpr int kProtocolIdConfigStore = 8206;  // QxConfigStoreClient, QxConfigStoreServer
constexpr int kProtocolIdVirstatEx = 8211;    // QxVirstatExClient, QxVirstatExServer

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_QX_PROTOCOL_IDS_H_
