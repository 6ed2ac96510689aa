// The key registry: case-insensitive names, unknown names, re-registration,
// and the debug trace of every delivered value.
#include <gtest/gtest.h>

#include <string>

#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "framework/conf_parser.h"

namespace quvex {
namespace {

TEST(ConfParserTest, NamesMatchInAnyCaseAndUnknownNamesAreRefused) {
  test_support::SyslogCapture capture;
  base::LogClass log("parser");
  log.SetLevel(base::kLogDebug);
  std::string base_dir;
  ConfParser parser(&log);
  parser.Register("General/BaseDir", &base_dir, kConfTypeString, nullptr);

  EXPECT_TRUE(parser.SetNewVal("general/basedir", "/a"));
  EXPECT_EQ("/a", base_dir);
  EXPECT_TRUE(parser.SetNewVal("GENERAL/BASEDIR", "/b"));
  EXPECT_EQ("/b", base_dir);
  EXPECT_TRUE(capture.HasLineEndingWith(
      "DEBUG SetNewVal: variable =[GENERAL/BASEDIR] val=[/b]"));

  capture.Clear();
  EXPECT_FALSE(parser.SetNewVal("General/BaseDirs", "/c"));
  EXPECT_EQ("/b", base_dir);
  ASSERT_EQ(2u, capture.Texts().size());  // the trace, then the refusal
  EXPECT_TRUE(capture.HasLineEndingWith("ERROR unknown variable name General/BaseDirs"));
}

// Paths, commands and addresses reach system calls as C strings, which end at
// a NUL: a value holding one would be checked and used as two different texts.
// Refused for every type, the field left as it was, with the whole value in
// the lines.
TEST(ConfParserTest, AValueHoldingANulCharacterIsRefused) {
  using namespace std::string_literals;
  test_support::SyslogCapture capture;
  base::LogClass log("parser");
  log.SetLevel(base::kLogDebug);
  std::string text = "before";
  std::string raw = "before";
  ConfStringList list{"before"};
  int32_t number = 7;
  ConfParser parser(&log);
  parser.Register("S/Text", &text, kConfTypeString, nullptr);
  parser.Register("S/Raw", &raw, kConfTypeRawString, nullptr);
  parser.Register("S/List", &list, kConfTypeStringList, nullptr);
  parser.Register("S/Number", &number, kConfTypeInt, nullptr);
  const struct {
    std::string name;
    std::string value;
    std::string shown;
  } cases[] = {
      {"S/Text", "/var/q\0/../x"s, "/var/q\\x00/../x"},
      {"S/Raw", "sh -c 'a'\0; b"s, "sh -c 'a'\\x00; b"},
      {"S/List", "VOL1,VOL2\0x"s, "VOL1,VOL2\\x00x"},
      {"S/Number", "\0"s, "\\x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    EXPECT_FALSE(parser.SetNewVal(c.name, c.value));
    EXPECT_TRUE(capture.HasLineEndingWith("DEBUG SetNewVal: variable =[" + c.name + "] val=[" +
                                          c.shown + "]"));
    EXPECT_TRUE(capture.HasLineEndingWith("WARN Wrong value [" + c.shown + "] in variable " +
                                          c.name + ": a value cannot hold a NUL character"));
  }
  EXPECT_EQ("before", text);
  EXPECT_EQ("before", raw);
  EXPECT_EQ(ConfStringList{"before"}, list);
  EXPECT_EQ(7, number);
}

TEST(ConfParserTest, RegisteringANameAgainReplacesItsEntry) {
  std::string first = "first";
  int32_t second = 0;
  ConfParser parser(nullptr);
  parser.Register("S/Key", &first, kConfTypeString, nullptr);
  parser.Register("s/KEY", &second, kConfTypeInt, nullptr);
  EXPECT_TRUE(parser.SetNewVal("S/Key", "12"));
  EXPECT_EQ("first", first);
  EXPECT_EQ(12, second);
}

}  // namespace
}  // namespace quvex
