// The display form of arbitrary bytes, and the UTF-8 reading it rests on.
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "base/qx_log_escape.h"
#include "base/qx_utf8.h"

namespace quvex {
namespace base {
namespace {

// The text that `shown` stands for, read as printf '%b' reads it: "\\",
// "\n", "\r", "\t" and "\xNN" each give one byte.
std::string ReadBack(const std::string& shown) {
  // ReadBack is the inverse that the tests hold ForDisplay to: each escape it accepts gives
  // exactly one byte, so a display form that two texts could share cannot read back as both.
  std::string text;
  for (size_t at = 0; at < shown.size(); ++at) {
    if (shown[at] != '\\') {
      text += shown[at];
      continue;
    }
    // This steps `at` past the backslash. shown.at throws std::out_of_range when a display form
    // ends in a lone backslash, so that case fails the test instead of reading past the end.
    const char kind = shown.at(++at);
    switch (kind) {
      case '\\': text += '\\'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'x':
        // Both characters after the x must be hex digits. The at() calls also throw when fewer
        // than two characters follow, and the message prints the whole display form.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(shown.at(at + 1))) &&
                    std::isxdigit(static_cast<unsigned char>(shown.at(at + 2))))
            << shown;
        // Two hex digits give 0..255; for example "\x1B" gives 27. The cast keeps that byte
        // whether char is signed or not.
        text += static_cast<char>(std::stoi(shown.substr(at + 1, 2), nullptr, 16));
        // This skips the two digits, and the loop's ++at then steps past the second one.
        at += 2;
        break;
      default:
        // Any other escape letter is one that ForDisplay must never produce, so it fails the test
        // and appends nothing.
        ADD_FAILURE() << "a backslash that begins no escape in " << shown;
    }
  }
  return text;
}

// Each row gives the raw bytes and the exact display form expected for them; the rows after the
// comment pair each escaped direction character with a passing neighbour.
TEST(LogEscapeTest, ControlsReorderingCharactersAndIllFormedBytesAreEscapedTheRestPasses) {
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "/v/a b.txt 'q' \"d\" & 100%", "/v/a b.txt 'q' \"d\" & 100%"},
      {"backslashes doubled", "\\dir\\a.txt", "\\\\dir\\\\a.txt"},
      {"backslash and n is no line feed", "a\\nb", "a\\\\nb"},
      {"backslash and x is no byte", "a\\xE4", "a\\\\xE4"},
      {"UTF-8 of every length", "f\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80",
       "f\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"line ends and tab", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"C0 controls", std::string("\x00\x01\x1b[2J", 6), "\\x00\\x01\\x1B[2J"},
      {"DEL", "a\x7f" "b", "a\\x7Fb"},
      {"C1 control CSI in UTF-8", "a\xc2\x9b" "31m", "a\\xC2\\x9B31m"},
      {"C1 NEL in UTF-8", "a\xc2\x85" "b", "a\\xC2\\x85b"},
      {"first character after C1", "\xc2\xa0", "\xc2\xa0"},
      {"lone CSI byte", "a\x9b" "31m", "a\\x9B31m"},
      {"Latin-1 byte", "f\xe4r", "f\\xE4r"},
      {"sequence cut short", "a\xe2\x82", "a\\xE2\\x82"},
      {"cut short before a character", "\xe2\x82" "b\xc3\xa4", "\\xE2\\x82b\xc3\xa4"},
      {"overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
      {"overlong three bytes", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"never a lead byte", "\xf5\xff", "\\xF5\\xFF"},
      {"stray continuation", "\x80x", "\\x80x"},
      {"empty", "", ""},
      // Characters that turn the direction of the text after them, or break
      // the line, and their neighbours, which pass.
      {"right-to-left override", "invoice\xe2\x80\xae" "fdp.exe",
       "invoice\\xE2\\x80\\xAEfdp.exe"},
      {"U+2028 line separator", "a\xe2\x80\xa8" "b", "a\\xE2\\x80\\xA8b"},
      {"U+2029 paragraph separator", "\xe2\x80\xa9", "\\xE2\\x80\\xA9"},
      {"U+202A left-to-right embedding", "\xe2\x80\xaa", "\\xE2\\x80\\xAA"},
      {"U+202B right-to-left embedding", "\xe2\x80\xab", "\\xE2\\x80\\xAB"},
      {"U+202C pop directional formatting", "\xe2\x80\xac", "\\xE2\\x80\\xAC"},
      {"U+202D left-to-right override", "\xe2\x80\xad", "\\xE2\\x80\\xAD"},
      {"U+2066 left-to-right isolate", "\xe2\x81\xa6", "\\xE2\\x81\\xA6"},
      {"U+2067 right-to-left isolate", "\xe2\x81\xa7", "\\xE2\\x81\\xA7"},
      {"U+2068 first strong isolate", "\xe2\x81\xa8", "\\xE2\\x81\\xA8"},
      {"U+2069 pop directional isolate", "\xe2\x81\xa9", "\\xE2\\x81\\xA9"},
      {"U+2027 before them", "\xe2\x80\xa7", "\xe2\x80\xa7"},
      {"U+202F after them", "\xe2\x80\xaf", "\xe2\x80\xaf"},
      {"U+2065 before the isolates", "\xe2\x81\xa5", "\xe2\x81\xa5"},
      {"U+206A after the isolates", "\xe2\x81\xaa", "\xe2\x81\xaa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown, ForDisplay(c.text)) << c.what;
    // This checks the round trip as well as the exact form, so an escape that looks right but
    // reads back as different bytes still fails.
    EXPECT_EQ(c.text, ReadBack(ForDisplay(c.text))) << c.what;
  }
}

// Every escape stands for one byte and every backslash shown begins one, so
// no two texts share a display form. Every text of one and two bytes, and of
// three beginning with the lead byte of U+2000..U+2FFF, reads back as itself.
TEST(LogEscapeTest, EveryTextReadsBackFromItsDisplayForm) {
  std::string text;
  // The loops cover all 256 one-byte texts, all 65536 two-byte texts, and all 65536 three-byte
  // texts that begin with 0xE2. ASSERT stops the test at the first failure, so a broken escaper
  // gives one message, not thousands.
  for (int first = 0; first < 256; ++first) {
    text.assign(1, static_cast<char>(first));
    ASSERT_EQ(text, ReadBack(ForDisplay(text))) << ForDisplay(text);
    for (int second = 0; second < 256; ++second) {
      text.assign({static_cast<char>(first), static_cast<char>(second)});
      ASSERT_EQ(text, ReadBack(ForDisplay(text))) << ForDisplay(text);
      // A lead byte of 0xE2 followed by every pair of bytes covers each direction and separator
      // character in U+2000..U+2FFF, and every cut-short or ill-formed sequence around them.
      text.assign({'\xe2', static_cast<char>(first), static_cast<char>(second)});
      ASSERT_EQ(text, ReadBack(ForDisplay(text))) << ForDisplay(text);
    }
  }
}

// Utf8CharAt returns the byte length of the character at the offset and writes its code point, or
// returns 0 for ill-formed input. The rows test the lowest and highest value of each length,
// including the edges of the surrogate gap. The rejected rows are, in order, an overlong 0x7F, an
// overlong 0x7FF, a surrogate, an overlong 0xFFFF, and a two-byte lead followed by no continuation
// byte.
TEST(LogEscapeTest, ReadsEachWellFormedCharacterWithItsCodePoint) {
  const struct {
    std::string text;
    size_t length;
    char32_t code_point;
  } cases[] = {
      {"A", 1, U'A'},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xc3" "A", 0, 0},
  };
  for (const auto& c : cases) {
    // The code point starts at 0 and is compared only when a character was read, so the tests make
    // no claim about it for rejected input.
    char32_t code_point = 0;
    // The row is named by its display form, because the raw bytes would be unreadable in the
    // failure message.
    EXPECT_EQ(c.length, Utf8CharAt(c.text, 0, &code_point)) << ForDisplay(c.text);
    if (c.length != 0) {
      EXPECT_EQ(c.code_point, code_point) << ForDisplay(c.text);
    }
  }
}

}  // namespace
}  // namespace base
}  // namespace quvex
