// Safe reading of peer-announced counts and lengths, shared by every protocol.
//
// The wire encoding carries no checks: a count or a length is whatever the peer
// sent. These helpers keep a hostile or broken peer from exhausting memory:
// negative values are refused with the caller's own error text, room is
// reserved for at most kMaxReserveAhead entries before they arrive, and byte
// runs are received in chunks so that memory grows only with bytes actually
// received. Each receive is bounded by the unit's deadline, so a peer that
// announces much and sends little ends the exchange at its deadline.
//
// Thread-safety: stateless functions; the unit passed in follows its own rules.
#ifndef QUVEX_IPC_PROTOCOLS_QX_WIRE_READING_H_
#define QUVEX_IPC_PROTOCOLS_QX_WIRE_READING_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace quvex {
namespace ipc {

class QxPDU;

// Longest single string a unit accepts from a peer (16 MiB).
constexpr int32_t kMaxWireStringLength = 16 * 1024 * 1024;
// Entries of a list reserved before they arrive; the list grows beyond that as
// entries are really read.
constexpr std::size_t kMaxReserveAhead = 64;
// Size of one receive while a long byte run is read.
constexpr std::size_t kReceiveChunk = 64 * 1024;

// Room to reserve for a list announced with `count` entries.
std::size_t ReserveAhead(int32_t count);

// Reads a 32-bit count; a negative one throws std::domain_error(error_text).
int32_t GetCount(QxPDU* unit, const std::string& error_text);

// Replaces `out` with exactly `length` bytes from the unit's connection, received
// in chunks of kReceiveChunk. `length` must not be negative (callers check it
// with their own message first). Transport errors pass through; `out` then
// holds the bytes received so far.
void GetChunked(QxPDU* unit, int32_t length, std::string& out);

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_QX_WIRE_READING_H_
