// The answers every protocol of the system gives alike.
#include "ipc/protocols/qx_qdp_protocol.h"

#include "ipc/protocols/qx_qdp_unit.h"

namespace quvex {
namespace ipc {

QxQdpClientProtocol::~QxQdpClientProtocol() = default;

std::unique_ptr<QxPDU> QxQdpClientProtocol::NewPDU() { return std::make_unique<QxQdpUnit>(); }

bool QxQdpClientProtocol::IsDone() const { return true; }

QxQdpServerProtocol::~QxQdpServerProtocol() = default;

std::unique_ptr<QxPDU> QxQdpServerProtocol::NewPDU() { return std::make_unique<QxQdpUnit>(); }

bool QxQdpServerProtocol::IsDone() const { return true; }

}  // namespace ipc
}  // namespace quvex
