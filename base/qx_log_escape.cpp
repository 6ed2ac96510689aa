// The display form: control characters, the characters that reorder or
// break the text, bytes outside well-formed UTF-8 and the backslash escaped,
// everything else unchanged.
#include "base/qx_log_escape.h"

#include "base/qx_utf8.h"

namespace quvex {
namespace base {
namespace {

const char kHexDigits[] = "0123456789ABCDEF";

void AppendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
    default:
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
  }
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The line and paragraph separators (U+2028, U+2029) and the embeddings and
// overrides (U+202A..U+202E), which follow them, and the isolates.
bool ReordersOrBreaksText(char32_t c) {
  return (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The backslash begins every escape, so it is never shown alone.
bool IsShownAsItIs(char32_t c) {
  return c != U'\\' && !IsControl(c) && !ReordersOrBreaksText(c);
}

bool IsPlainAscii(char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

}  // namespace

void AppendForDisplay(std::string& out, std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    // Most text is printable ASCII, which goes over in runs.
    size_t plain_end = at;
    while (plain_end < text.size() && IsPlainAscii(text[plain_end])) ++plain_end;
    out.append(text, at, plain_end - at);
    at = plain_end;
    if (at == text.size()) break;
    char32_t c = 0;
    const size_t length = Utf8CharAt(text, at, &c);
    if (length != 0 && IsShownAsItIs(c)) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    // A character is escaped whole, byte by byte; an ill-formed byte alone,
    // so that a well-formed character right after it still shows as itself.
    const size_t end = at + (length != 0 ? length : 1);
    for (; at < end; ++at) AppendEscapedByte(out, static_cast<unsigned char>(text[at]));
  }
}

std::string ForDisplay(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  AppendForDisplay(out, text);
  return out;
}

}  // namespace base
}  // namespace quvex
