// Safe reading of peer-announced counts and lengths, shared by every protocol.
//
// The wire encoding carries no checks: a count or a length is whatever the peer
// sent. These helpers keep a hostile or broken peer from exhausting memory:
// negative values are refused with the caller's own error text, so are counts
// above the caller's cap for that list, room is reserved for at most
// kMaxReserveAhead entries before they arrive, and byte runs are received in
// chunks so that memory grows only with bytes actually received. Each receive
// is bounded by the unit's deadline, so a peer that announces much and sends
// little ends the exchange at its deadline; the unit also caps the bytes it
// takes from the peer in all (kMaxReplyBytes), so a peer that sends much ends
// it at that cap.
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
// Most bytes one unit takes from the peer between two Clear calls (one reply,
// or one request on the server side), beyond what the caller allows on top
// for a body it sent itself (QxQdpUnit::SetReceiveLimit).
constexpr uint64_t kMaxReplyBytes = 64 * 1024 * 1024;
// Most strings of a string vector (QxPDU::GetVector) read from a peer.
constexpr int32_t kMaxWireVectorEntries = 65536;
// Entries of a list reserved before they arrive; the list grows beyond that as
// entries are really read.
constexpr std::size_t kMaxReserveAhead = 64;
// Size of one receive while a long byte run is read.
constexpr std::size_t kReceiveChunk = 64 * 1024;

// Room to reserve for a list announced with `count` entries.
std::size_t ReserveAhead(int32_t count);

// Reads a 32-bit count; a negative one throws std::domain_error(error_text).
// The text is a C string: it is made into a std::string only when thrown.
int32_t GetCount(QxPDU* unit, const char* error_text);
// The same for a list of at most `max_count` entries: a larger count throws
// std::domain_error(error_text + " (<count> is more than <max_count>)")
// before any entry is read.
int32_t GetCount(QxPDU* unit, const char* error_text, int32_t max_count);

// Replaces `out` with exactly `length` bytes from the unit's connection, received
// in chunks of kReceiveChunk. `length` must not be negative (callers check it
// with their own message first). Transport errors pass through; `out` then
// holds the bytes received so far.
void GetChunked(QxPDU* unit, int32_t length, std::string& out);

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_QX_WIRE_READING_H_
