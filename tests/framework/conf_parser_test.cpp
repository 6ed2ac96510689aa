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
