// The display form of text that may hold any bytes.
//
// Log lines and the quarantine tool's listing carry file names, which any
// user of the file server chooses. Written raw, a newline in a name forges a
// line of its own, an escape sequence (ESC, CSI as a C1 control or as a
// lone 0x9B byte) drives the terminal that shows it, and a bidirectional
// control reorders what follows it, so that "invoice<U+202E>fdp.exe" reads
// as a ".pdf" file. The display form keeps one line per entry, shows every
// character in the order it is stored and leaves the terminal alone:
//  - every control character, C0 (0x00..0x1F), DEL (0x7F) and C1 (U+0080..
//    U+009F, two bytes in UTF-8), is written byte by byte as "\n", "\r",
//    "\t" or "\xNN" (two upper-case hex digits);
//  - so are the characters that change the direction or the lines of the
//    text around them: the embeddings and overrides U+202A..U+202E, the
//    isolates U+2066..U+2069 and the separators U+2028 and U+2029, each
//    three UTF-8 bytes, so U+202E shows as "\xE2\x80\xAE";
//  - every byte that is not part of well-formed UTF-8 is written as "\xNN";
//  - a backslash is written as "\\";
//  - everything else, well-formed UTF-8 included, passes as it is, so an
//    ordinary name reads as it was written.
// Every escape stands for exactly one byte of the text, and every backslash
// shown begins one: a name holding a backslash and "n" ("\\n") cannot pass
// for one holding a line feed ("\n"), and the text can be read back from
// its display form byte for byte (printf '%b' does). A "\u202E"-like escape
// would be a second kind of escape, for one character rather than one byte,
// beside the "\xNN" that C1 controls and ill-formed bytes already use.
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
