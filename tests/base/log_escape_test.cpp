// The display form of arbitrary bytes, and the UTF-8 reading it rests on.
#include <string>

#include <gtest/gtest.h>

#include "base/qx_log_escape.h"
#include "base/qx_utf8.h"

namespace quvex {
namespace base {
namespace {

TEST(LogEscapeTest, ControlsAndIllFormedBytesAreEscapedTheRestPasses) {
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "/v/a b.txt 'q' \"d\" & 100%", "/v/a b.txt 'q' \"d\" & 100%"},
      {"backslashes stay", "\\dir\\a.txt", "\\dir\\a.txt"},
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown, ForDisplay(c.text)) << c.what;
  }
}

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
    char32_t code_point = 0;
    EXPECT_EQ(c.length, Utf8CharAt(c.text, 0, &code_point)) << ForDisplay(c.text);
    if (c.length != 0) {
      EXPECT_EQ(c.code_point, code_point) << ForDisplay(c.text);
    }
  }
}

}  // namespace
}  // namespace base
}  // namespace quvex
