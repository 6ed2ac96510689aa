// Escaping of peer strings for log lines.
#include "ipc/protocols/qx_log_text.h"

namespace quvex {
namespace ipc {

std::string EscapeForLog(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // Bytes 0x20 to 0xff except 0x7f are copied unchanged; escapes only lengthen the output beyond
    // the reserve.
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Other control bytes take their two nibbles: 0x1b gives "\x1b".
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

}  // namespace ipc
}  // namespace quvex
