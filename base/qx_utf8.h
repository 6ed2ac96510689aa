// Reading UTF-8 one character at a time.
//
// File names on a file server are bytes: most are UTF-8, but nothing makes
// them so. The callers here decide what a name may show or carry, so they
// need to know where a well-formed character ends and which one it is.
// Well-formed is Unicode's definition: the shortest encoding, no surrogate
// (U+D800..U+DFFF), nothing above U+10FFFF.
//
// Thread-safety: pure functions.
#ifndef QUVEX_BASE_QX_UTF8_H_
#define QUVEX_BASE_QX_UTF8_H_

#include <cstddef>
#include <string_view>

namespace quvex {
namespace base {

// The length in bytes (1 to 4) of the well-formed UTF-8 character that begins
// at `at` in `text`, its code point stored in *code_point; 0 when the bytes
// there are no such character (a stray continuation byte, a sequence cut
// short, an overlong form, a surrogate, a value above U+10FFFF, 0xF5..0xFF).
// `at` must be below text.size().
size_t Utf8CharAt(std::string_view text, size_t at, char32_t* code_point);

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_UTF8_H_
