// The value grammar, seen through the parser as a holder sees it: one table
// of (type, delivered text) -> (result, stored value, log line), each case on
// fresh fields that hold a marker value and registered defaults.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "framework/conf_parser.h"
#include "framework/conf_value_grammar.h"

namespace quvex {
namespace {

// Records what the object-typed keys receive.
class TextSink : public IfConfTextValue {
 public:
  // Wraps the delivered text in angle brackets, so the stored rendering shows its exact extent,
  // spaces included: " as is " becomes "< as is >". The starting "unset" shows that no call
  // arrived.
  void SetFromText(const std::string& text) override { m_text = "<" + text + ">"; }
  std::string m_text = "unset";
};

// Each field starts with a marker (77, 99 or "marker") that differs from every registered default,
// so a case can tell three outcomes apart: a field left alone, a default written, or a parsed
// value stored.
struct Fields {
  int32_t integer = 77;
  bool flag = false;
  std::string text = "marker";
  ConfStringList list = {"marker"};
  int32_t time = 77;
  int64_t size = 77;
  std::vector<int32_t> integers = {99};
  std::vector<int32_t> times = {99};
  std::vector<int64_t> sizes = {99};
  TextSink object;
  std::string raw = "marker";
  int32_t untyped = 77;
};

// Registered defaults of the scalar keys.
const int32_t kIntDefault = 5;
// The default is true while Fields::flag starts false, so the blank bool case storing "1" proves
// that the default was written and the field was not simply kept.
const bool kBoolDefault = true;
const int32_t kTimeDefault = 9;
const int64_t kSizeDefault = 11;

// Strings pass through unchanged and numbers go through std::to_string, so Joined can render both
// string lists and number lists.
std::string Text(const std::string& item) { return item; }
template <typename T>
std::string Text(const T& item) {
  return std::to_string(item);
}

template <typename T>
std::string Joined(const std::vector<T>& items) {
  std::string out;
  // Items are separated by "|" inside braces, so an item holding a comma, such as c,d, stays
  // readable. For example {"a","","b"} gives "{a||b}" and an empty vector gives "{}".
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "|" : "") + Text(items[i]);
  return "{" + out + "}";
}

// Renders the field bound to the given type as a comparable string. Strings are bracketed so
// leading and trailing spaces show. The default branch covers types 0 and 13, which share the
// untyped field.
std::string Stored(const Fields& f, int type) {
  switch (type) {
    case kConfTypeInt: return std::to_string(f.integer);
    case kConfTypeBool: return f.flag ? "1" : "0";
    case kConfTypeString: return "[" + f.text + "]";
    case kConfTypeStringList: return Joined(f.list);
    case kConfTypeTime: return std::to_string(f.time);
    case kConfTypeSize: return std::to_string(f.size);
    case kConfTypeIntList: return Joined(f.integers);
    case kConfTypeTimeList: return Joined(f.times);
    case kConfTypeSizeList: return Joined(f.sizes);
    case kConfTypeObject: return f.object.m_text;
    case kConfTypeRawString: return "[" + f.raw + "]";
    default: return std::to_string(f.untyped);
  }
}

// Builds the registered key, which the warning lines also name, e.g. 5 gives "Sec/Type5".
std::string KeyOf(int type) { return "Sec/Type" + std::to_string(type); }

void RegisterAll(ConfParser& parser, Fields& f) {
  // Only the int, bool, time and size keys get defaults. Types 0 and 13 are both bound to untyped,
  // and no key is registered for 11.
  parser.Register(KeyOf(0), &f.untyped, kConfTypeNone, nullptr);
  parser.Register(KeyOf(1), &f.integer, kConfTypeInt, &kIntDefault);
  parser.Register(KeyOf(2), &f.flag, kConfTypeBool, &kBoolDefault);
  parser.Register(KeyOf(3), &f.text, kConfTypeString, nullptr);
  parser.Register(KeyOf(4), &f.list, kConfTypeStringList, nullptr);
  parser.Register(KeyOf(5), &f.time, kConfTypeTime, &kTimeDefault);
  parser.Register(KeyOf(6), &f.size, kConfTypeSize, &kSizeDefault);
  parser.Register(KeyOf(7), &f.integers, kConfTypeIntList, nullptr);
  parser.Register(KeyOf(8), &f.times, kConfTypeTimeList, nullptr);
  parser.Register(KeyOf(9), &f.sizes, kConfTypeSizeList, nullptr);
  parser.Register(KeyOf(10), &f.object, kConfTypeObject, nullptr);
  parser.Register(KeyOf(12), &f.raw, kConfTypeRawString, nullptr);
  parser.Register(KeyOf(13), &f.untyped, 13, nullptr);
}

// ok is what SetNewVal returns; stored is Stored() read after the call.
struct Case {
  int type;
  std::string value;
  bool ok;
  std::string stored;
  std::string line;  // the log line's level label and text, "" for none
};

// kind names the element type, so list keys use "integer", "time" or "size". Wrong("x", "integer",
// 7) gives "WARN Wrong value [x] in integer variable Sec/Type7".
std::string Wrong(const std::string& text, const char* kind, int type) {
  return "WARN Wrong value [" + text + "] in " + kind + " variable " + KeyOf(type);
}

// Worked values: "24855d" is 24855*86400 = 2147472000, which fits int32, while 24856d does not.
// "8589934591g" is (2^33-1)*2^30 = 2^63-2^30. A list refused partway keeps the elements before the
// bad one: "1,x,3" leaves {1}.
const std::vector<Case> kCases = {
    // integers
    {1, "10", true, "10", ""},
    {1, " 12 ", true, "12", ""},
    {1, "-5", true, "-5", ""},
    {1, "+7", true, "7", ""},
    {1, "0x1F", true, "31", ""},
    {1, "0X1f", true, "31", ""},
    {1, "017", true, "15", ""},
    {1, "0", true, "0", ""},
    {1, "09", true, "0", ""},
    {1, "0x1g", true, "1", ""},
    {1, "0xFFFFFFFF", true, "-1", ""},
    {1, "2147483647", true, "2147483647", ""},
    {1, "-2147483648", true, "-2147483648", ""},
    {1, "2147483648", false, "77", Wrong("2147483648", "integer", 1)},
    {1, "12abc", false, "77", Wrong("12abc", "integer", 1)},
    {1, "1 2", false, "77", Wrong("1 2", "integer", 1)},
    {1, "0x", false, "77", "WARN Can not recognize hex value in [0x]"},
    {1, "0x100000000", false, "77",
     "WARN Can not recognize hex value in [0x100000000]"},
    {1, "040000000000", false, "77",
     "WARN Can not recognize oct value in [040000000000]"},
    {1, "", true, "5", ""},
    {1, " \t ", true, "5", ""},
    // booleans
    {2, "Yes", true, "1", ""},
    {2, "ON", true, "1", ""},
    {2, " true ", true, "1", ""},
    {2, "off", true, "0", ""},
    {2, "NO", true, "0", ""},
    {2, "False", true, "0", ""},
    {2, " 1 ", false, "0", "WARN Wrong value [ 1 ] in bool variable Sec/Type2"},
    {2, "", true, "1", ""},
    // times
    {5, "30", true, "30", ""},
    {5, "30s", true, "30", ""},
    {5, "2m", true, "120", ""},
    {5, "1H", true, "3600", ""},
    {5, "1d", true, "86400", ""},
    {5, "24855d", true, "2147472000", ""},
    {5, "2147483647s", true, "2147483647", ""},
    {5, "24856d", false, "77", Wrong("24856d", "time", 5)},
    {5, "35791395h", false, "77", Wrong("35791395h", "time", 5)},
    {5, "2147483648", false, "77", Wrong("2147483648", "time", 5)},
    {5, "-1", false, "77", Wrong("-1", "time", 5)},
    {5, "m", false, "77", Wrong("m", "time", 5)},
    {5, "1.5h", false, "77", Wrong("1.5h", "time", 5)},
    {5, "5w", false, "77", Wrong("5w", "time", 5)},
    {5, " ", true, "9", ""},
    // sizes
    {6, "512", true, "512", ""},
    {6, "512b", true, "512", ""},
    {6, "10k", true, "10240", ""},
    {6, "2M", true, "2097152", ""},
    {6, "1G", true, "1073741824", ""},
    {6, "9223372036854775807", true, "9223372036854775807", ""},
    {6, "8589934591g", true, "9223372035781033984", ""},
    {6, "8589934592g", false, "77", Wrong("8589934592g", "size", 6)},
    {6, "9223372036854775808", false, "77",
     Wrong("9223372036854775808", "size", 6)},
    {6, "18446744073709551616", false, "77",
     Wrong("18446744073709551616", "size", 6)},
    {6, "1.5m", false, "77", Wrong("1.5m", "size", 6)},
    {6, "-1", false, "77", Wrong("-1", "size", 6)},
    {6, "", true, "11", ""},
    // strings: one pair of enclosing quotes goes, nothing is trimmed
    {3, "\"/var/tmp\"", true, "[/var/tmp]", ""},
    {3, " a ", true, "[ a ]", ""},
    {3, " \"a\" ", true, "[ \"a\" ]", ""},
    {3, "\"", true, "[\"]", ""},
    {3, "", true, "[]", ""},
    {12, "\"x\" ", true, "[\"x\" ]", ""},
    // lists
    {4, "a, b ,\"c,d\"", true, "{a|b|c,d}", ""},
    {4, "a,,b", true, "{a||b}", ""},
    {4, "a,", true, "{a}", ""},
    {4, "a, ", true, "{a|}", ""},
    {4, "", true, "{}", ""},
    {4, "a\\,b", true, "{a,b}", ""},
    {4, "a\\b", true, "{a\\b}", ""},
    {4, "a\\\\,b", true, "{a\\|b}", ""},
    {4, "\\\"a,b\\\"", true, "{\"a|b\"}", ""},
    {4, "\"a", false, "{}",
     "WARN error on variable Sec/Type4: can't find final '\"' symbol"},
    {4, "a,b\\", false, "{a}",
     "WARN error on variable Sec/Type4: can't find sybol after '\\\\'"},
    {7, "1, 0x10 ,010", true, "{1|16|8}", ""},
    {7, "", true, "{99}", ""},
    {7, "1,x,3", false, "{1}", Wrong("x", "integer", 7)},
    {7, "1,,2", false, "{1}", Wrong("", "integer", 7)},
    {8, "1m,2", true, "{60|2}", ""},
    {8, "1m,99999999999", false, "{60}", Wrong("99999999999", "time", 8)},
    {9, "1k,2", true, "{1024|2}", ""},
    {9, "1k,-1", false, "{1024}", Wrong("-1", "size", 9)},
    // objects and the types without a conversion
    {10, " as is ", true, "< as is >", ""},
    {0, "1", false, "77", "WARN Variable Sec/Type0 has not initialize type !?"},
    {13, "1", false, "77", "WARN Sec/Type13: have wrong type 13"},
};

// Only WARN and above reach the capture. Each case gets fresh fields and a fresh parser, so no
// value from an earlier case can leak into a later one.
TEST(ConfValueGrammarTest, EveryTypeThroughTheParser) {
  test_support::SyslogCapture capture;
  base::LogClass log("grammar");
  log.SetLevel(base::kLogWarn);
  for (const Case& c : kCases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " value [" + c.value + "]");
    Fields fields;
    ConfParser parser(&log);
    RegisterAll(parser, fields);
    // Cleared after registration, so only lines written by SetNewVal are counted.
    capture.Clear();
    EXPECT_EQ(c.ok, parser.SetNewVal(KeyOf(c.type), c.value));
    EXPECT_EQ(c.stored, Stored(fields, c.type));
    const std::vector<std::string> lines = capture.Texts();
    if (c.line.empty()) {
      // The streamed lines.front() is evaluated only when the expectation fails, that is, when
      // lines is non-empty.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // A count other than one ends the whole test here, skipping the remaining cases.
      ASSERT_EQ(1u, lines.size());
      EXPECT_TRUE(capture.HasLineEndingWith(c.line)) << lines.front();
    }
  }
}

// With no registered default, a blank or whitespace-only value is accepted and the field keeps its
// prior value: 3 and true stay.
TEST(ConfValueGrammarTest, BlankScalarWithoutDefaultKeepsTheField) {
  int32_t integer = 3;
  bool flag = true;
  ConfParser parser(nullptr);
  parser.Register("a/int", &integer, kConfTypeInt, nullptr);
  parser.Register("a/bool", &flag, kConfTypeBool, nullptr);
  EXPECT_TRUE(parser.SetNewVal("a/int", " "));
  EXPECT_TRUE(parser.SetNewVal("a/bool", ""));
  EXPECT_EQ(3, integer);
  EXPECT_TRUE(flag);
}

// With an empty variable name, refusing "x" writes no line. The hex scan still logs its own line
// for "0x", and that line carries no name. out and size stay 4.
TEST(ConfValueGrammarTest, RefusalsNameTheVariableOnlyWhenGiven) {
  test_support::SyslogCapture capture;
  base::LogClass log("grammar");
  int32_t out = 4;
  int64_t size = 4;
  EXPECT_FALSE(ParseInt("", "x", out, &log));
  EXPECT_FALSE(ParseTime("", "x", out, &log));
  EXPECT_FALSE(ParseSize("", "x", size, &log));
  EXPECT_TRUE(capture.Texts().empty());
  EXPECT_FALSE(ParseInt("", "0x", out, &log));  // the scan's line has no name
  EXPECT_EQ(1u, capture.Texts().size());
  EXPECT_EQ(4, out);
  EXPECT_EQ(4, size);
}

// With ';' as the separator, commas stay inside items, spaces around items are trimmed, one pair
// of quotes is removed and a backslash escapes the separator. The earlier content "stale" is
// replaced.
TEST(ConfValueGrammarTest, SplitWithAnotherSeparatorKeepsCommas) {
  ConfStringList items = {"stale"};
  Split(" a,b ; \"c;d\" ;e\\;f", items, ';');
  EXPECT_EQ((ConfStringList{"a,b", "c;d", "e;f"}), items);
}

// A slash is appended only when missing, an empty path becomes "/", and each call returns true.
TEST(ConfValueGrammarTest, AddTrailingSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/quvex", "/var/quvex/"}, {"/var/quvex/", "/var/quvex/"}, {"", "/"}};
  for (const auto& c : cases) {
    std::string path = c.first;
    EXPECT_TRUE(AddTrailingSlash(path));
    EXPECT_EQ(c.second, path);
  }
}

}  // namespace
}  // namespace quvex
