// Log lines of the control agent's protocols (configuration and statistics).
//
// Every line of these protocols goes to the IPC channel "ipc". The texts are
// short and built from numbers and the protocols' own words, so they are
// built before the level test; the channel writes them, peer strings
// included, in their display form (base/qx_log_escape.h).
//
// Thread-safety: safe for concurrent use (the channel serialises its output).
#ifndef QUVEX_IPC_PROTOCOLS_QX_AGENT_LOG_H_
#define QUVEX_IPC_PROTOCOLS_QX_AGENT_LOG_H_

#include <cstdint>
#include <exception>
#include <string>

namespace quvex {
namespace mobex {

// Writes the line at `level` on the "ipc" channel when that level is enabled.
void LogAgentProtocol(int level, const std::string& text);

// The ERROR line of a configuration server that failed to answer a client:
// "in build response to client: " and the reason.
void LogServerResponseFailure(const std::exception& failure);

// A count or a reply value as the agent's log lines print it: unsigned decimal.
std::string UnsignedText(int64_t value);

}  // namespace mobex
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_QX_AGENT_LOG_H_
