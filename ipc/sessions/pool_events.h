// The values the pools pass through their multi-value events, and the
// commands their maintain threads read from the control pipe.
//
// Event codes (on the pool's event "PoolManager::GMultiEvent" unless said):
//   257 EventStateChanged     broadcast: the session state changed, call again
//   258                       reserved, never set nor awaited
//   259 EventConnectionReady  set: a connection entered the ready pool
//   260 EventConnectionClosed set: a borrowed connection was closed
//   261 EventCancelRequest    broadcast with a thread id: that thread stops
//                             waiting (built at the call site)
//   262 EventCancelAck        set on "PP-Manager::CancelationAcknowledge"
//   263 EventConnectFailed    set: the maintain thread failed to make a
//                             connection that was wanted (the client pool)
// Control commands:
//   0x101 stop the maintain loop; 0x102 re-poll; 0x10a a connection was
//   released; 0x10b a connection was closed (the last three just start a pass)
#ifndef QUVEX_IPC_SESSIONS_POOL_EVENTS_H_
#define QUVEX_IPC_SESSIONS_POOL_EVENTS_H_

#include "base/qx_event.h"

namespace quvex {
namespace ipc {

constexpr int kEventCodeStateChanged = 257;
constexpr int kEventCode258 = 258;
constexpr int kEventCodeConnectionReady = 259;
constexpr int kEventCodeConnectionClosed = 260;
constexpr int kEventCodeCancelRequest = 261;
constexpr int kEventCodeCancelAck = 262;
constexpr int kEventCodeConnectFailed = 263;

static const base::QxMultiEvent::Value EventStateChanged = {
    kEventCodeStateChanged, boost::any(0)};
static const base::QxMultiEvent::Value Event258 = {kEventCode258,
                                                   boost::any(0)};
static const base::QxMultiEvent::Value EventConnectionReady = {
    kEventCodeConnectionReady, boost::any(0)};
static const base::QxMultiEvent::Value EventConnectionClosed = {
    kEventCodeConnectionClosed, boost::any(0)};
static const base::QxMultiEvent::Value EventCancelAck = {kEventCodeCancelAck,
                                                         boost::any(0)};
static const base::QxMultiEvent::Value EventConnectFailed = {
    kEventCodeConnectFailed, boost::any(0)};

constexpr int CmdStopMaintainer = 0x101;
constexpr int CmdRepoll = 0x102;
constexpr int CmdConnectionReleased = 0x10a;
constexpr int CmdConnectionClosed = 0x10b;

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_POOL_EVENTS_H_
