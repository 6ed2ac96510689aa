// Wire helpers shared by the control agent's protocols (configuration,
// configuration store and statistics).
//
// The (key, value) list is common to the configuration reply and the store
// request: an int32 count, then every pair as string key, string value. It is
// written in map order, so the keys go out in ascending byte order, and read
// back into a map, where a key sent twice keeps the later value. Reading stops
// at the announced count, which the caller has capped; room is never reserved
// for the count, so memory follows the pairs that really arrive.
//
// Thread-safety: stateless functions; the unit passed in follows its own rules.
#ifndef QUVEX_IPC_PROTOCOLS_QX_AGENT_WIRE_H_
#define QUVEX_IPC_PROTOCOLS_QX_AGENT_WIRE_H_

#include <cstdint>
#include <map>
#include <string>

namespace quvex {
namespace ipc {
class QxPDU;
}  // namespace ipc

namespace mobex {

// Appends the pairs (without the count). On a pair whose append reports
// false, stores its key in `failed_key` (when given) and returns false.
bool AddConfigPairs(ipc::QxPDU* unit,
                    const std::map<std::string, std::string>& values,
                    std::string* failed_key);

// Reads `count` pairs into `out` (which is not cleared first). The count must
// already have been checked to be non-negative.
void GetConfigPairs(ipc::QxPDU* unit, int32_t count,
                    std::map<std::string, std::string>& out);

// The descriptor of the unit's connection, -1 when it has none; the servers
// hand it to their handlers to tell the agent's clients apart.
int ConnectionHandle(ipc::QxPDU* unit);

}  // namespace mobex
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_QX_AGENT_WIRE_H_
