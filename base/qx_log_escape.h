// The display form of text that may hold any bytes.
//
// Log lines and the quarantine tool's listing carry file names, which any
// user of the file server chooses. Written raw, a newline in a name forges a
// line of its own, and an escape sequence (ESC, CSI as a C1 control or as a
// lone 0x9B byte) drives the terminal that shows it. The display form keeps
// one line per entry and leaves the terminal alone:
//  - every control character, C0 (0x00..0x1F), DEL (0x7F) and C1 (U+0080..
//    U+009F, two bytes in UTF-8), is written byte by byte as "\n", "\r",
//    "\t" or "\xNN" (two upper-case hex digits);
//  - every byte that is not part of well-formed UTF-8 is written as "\xNN";
//  - everything else, well-formed UTF-8 and backslashes included, passes as
//    it is, so an ordinary name reads as it was written.
// The form is applied once, where text leaves the program (the log writer,
// the tool's output); the text handed there is always the raw text.
//
// Thread-safety: pure functions.
#ifndef QUVEX_BASE_QX_LOG_ESCAPE_H_
#define QUVEX_BASE_QX_LOG_ESCAPE_H_

#include <string>
#include <string_view>

namespace quvex {
namespace base {

// Appends the display form of `text` to `out`.
void AppendForDisplay(std::string& out, std::string_view text);

// The display form of `text`.
std::string ForDisplay(const std::string& text);

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_LOG_ESCAPE_H_
