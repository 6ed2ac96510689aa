// The protocol objects that a session runs.
//
// A caller creates one protocol object per exchange, fills it with the
// request's data, hands it to QxIfSession::Execute and reads the results the
// protocol stored while parsing the reply. The session never deletes the
// protocol; it deletes the two units it made with NewPDU when the run ends.
//
// One client run, as the client session drives it:
//   1. the protocol id (GetProtocolId) goes out as 4 big-endian bytes,
//      unless it is 0, for which nothing is sent;
//   2. two units from NewPDU are bound to the connection and the deadline;
//   3. per cycle: Clear both, BuildRequest(request), request->Flush(),
//      ParseResponse(response); false from any of them fails the run;
//   4. another cycle while IsDone() is false;
//   5. both units are destroyed.
// A server run reads the id, picks the registered protocol and runs cycles
// of Clear, BuildResponse(request, response), response->Flush() until IsDone.
//
// Thread-safety: a client protocol is used by the one thread that runs its
// exchange. A registered server protocol is shared by every exchange of its
// server session at once, so BuildResponse may only use the two units it is
// given and the protocol's constant state.
#ifndef QUVEX_IPC_SESSIONS_QX_PROTOCOL_H
#define QUVEX_IPC_SESSIONS_QX_PROTOCOL_H

#include <memory>

#include "ipc/sessions/qx_pdu.h"

namespace quvex {
namespace ipc {

class QxProtocol {
public:
    virtual ~QxProtocol() = default;

    // A new, empty data unit for one direction of the exchange; never null.
    virtual std::unique_ptr<QxPDU> NewPDU() = 0;

    // Asked after each successful cycle: true ends the exchange.
    virtual bool IsDone() const = 0;

    // The number sent in the handshake and under which a server session
    // files the protocol. 0 means that no handshake is sent.
    virtual int GetProtocolId() const = 0;
};

class QxClientProtocol : public QxProtocol {
public:
    // Writes the whole request into the unit; false is a protocol error.
    virtual bool BuildRequest(QxPDU* request) = 0;

    // Reads the reply through the unit and keeps its results; false is a
    // protocol error.
    virtual bool ParseResponse(QxPDU* response) = 0;

    // Asked by the balanced connection sets after a successful Execute: true
    // counts the exchange as a failure of that server.
    virtual bool NeedsRetry() const { return false; }
};

class QxServerProtocol : public QxProtocol {
public:
    // Reads the request through the first unit and answers into the second;
    // false is a protocol error.
    virtual bool BuildResponse(QxPDU* request, QxPDU* response) = 0;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_QX_PROTOCOL_H
