// Bases of the concrete protocols of the system.
//
// The session layer defines what it asks of a protocol (QxProtocol,
// QxClientProtocol, QxServerProtocol) and of a data unit (QxPDU). Every protocol
// of the system answers the same way to the two questions that do not depend on
// its messages: its units are QxQdpUnit, and one request and one reply end the
// exchange. These two bases give those answers once; a concrete protocol adds
// its id and its messages:
//
//   client: GetProtocolId, BuildRequest(request unit), ParseResponse(reply unit)
//   server: GetProtocolId, BuildResponse(request unit, reply unit)
//
// NeedsRetry keeps its default (false) in every protocol of the system, so a
// balanced set never retries an exchange that succeeded.
//
// Thread-safety: no data. A client protocol object is used by the one thread that
// runs its exchange; a registered server protocol is shared by the server
// session's exchanges and must only use the units it is given and its own
// constant state.
#ifndef QUVEX_IPC_PROTOCOLS_QX_QDP_PROTOCOL_H_
#define QUVEX_IPC_PROTOCOLS_QX_QDP_PROTOCOL_H_

#include <memory>

#include "ipc/sessions/qx_protocol.h"

namespace quvex {
namespace ipc {

class QxQdpClientProtocol : public QxClientProtocol {
 public:
  ~QxQdpClientProtocol() override;

  // A new, empty QxQdpUnit owned by the caller (the session).
  std::unique_ptr<QxPDU> NewPDU() override;
  // True: one request and one reply make the whole exchange.
  bool IsDone() const override;
};

class QxQdpServerProtocol : public QxServerProtocol {
 public:
  ~QxQdpServerProtocol() override;

  std::unique_ptr<QxPDU> NewPDU() override;
  bool IsDone() const override;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_QX_QDP_PROTOCOL_H_
