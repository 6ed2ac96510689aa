// Peer strings made safe for log lines.
//
// Virus names, report lines and other texts that a peer sends end up in log
// lines. A control character in them could forge a line or disturb a terminal,
// so log lines carry an escaped copy; the data handed on to callers is never
// changed.
//
// Thread-safety: a pure function.
#ifndef QUVEX_IPC_PROTOCOLS_QX_LOG_TEXT_H_
#define QUVEX_IPC_PROTOCOLS_QX_LOG_TEXT_H_

#include <string>

namespace quvex {
namespace ipc {

// The text with every byte below 0x20 and 0x7f written as an escape: "\n", "\r",
// "\t" for those three, "\xNN" (lower-case hexadecimal) for the others. Every
// other byte, the backslash and UTF-8 sequences included, is kept as it is, so
// that ordinary names read in the log exactly as the peer sent them.
std::string EscapeForLog(const std::string& text);

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_QX_LOG_TEXT_H_
