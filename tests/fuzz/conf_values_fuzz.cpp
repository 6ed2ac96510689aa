// Configuration values as the agent delivers them: one text handed to a key
// of every type of the registry (as the loader does), and to the grammar's
// rules and its list splitter directly.
//
// Besides "no fault", the rules' contract is checked: a refused text leaves
// the output as it was, and an accepted size is never negative.
//
// Input: one byte, the separator of the direct Split; then the value text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "base/qx_log.h"
#include "framework/conf_parser.h"
#include "framework/conf_value_grammar.h"
#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/fuzz_input.h"

namespace {

class TextValue : public quvex::IfConfTextValue {
 public:
  void SetFromText(const std::string& text) override { m_text = text; }

 private:
  std::string m_text;
};

// Storage of every type code, and the defaults of the scalar ones.
struct Fields {
  int32_t integer = 7;
  bool flag = false;
  std::string text;
  quvex::ConfStringList list;
  int32_t time = 60;
  int64_t size = 1024;
  std::vector<int32_t> integers;
  std::vector<int32_t> times;
  std::vector<int64_t> sizes;
  TextValue object;
  TextValue object_alt;
  std::string raw;
  int32_t untyped = 0;
};

const int32_t kIntDefault = 3;
const bool kBoolDefault = true;
const int32_t kTimeDefault = 30;
const int64_t kSizeDefault = 4096;

void Register(quvex::ConfParser& parser, Fields& fields) {
  parser.Register("General/None", &fields.untyped, quvex::kConfTypeNone, nullptr);
  parser.Register("General/Int", &fields.integer, quvex::kConfTypeInt, &kIntDefault);
  parser.Register("General/Bool", &fields.flag, quvex::kConfTypeBool, &kBoolDefault);
  parser.Register("General/String", &fields.text, quvex::kConfTypeString, nullptr);
  parser.Register("General/List", &fields.list, quvex::kConfTypeStringList, nullptr);
  parser.Register("General/Time", &fields.time, quvex::kConfTypeTime, &kTimeDefault);
  parser.Register("General/Size", &fields.size, quvex::kConfTypeSize, &kSizeDefault);
  parser.Register("General/Ints", &fields.integers, quvex::kConfTypeIntList, nullptr);
  parser.Register("General/Times", &fields.times, quvex::kConfTypeTimeList, nullptr);
  parser.Register("General/Sizes", &fields.sizes, quvex::kConfTypeSizeList, nullptr);
  parser.Register("General/Object", &fields.object, quvex::kConfTypeObject, nullptr);
  parser.Register("General/ObjectAlt", &fields.object_alt, quvex::kConfTypeObjectAlt, nullptr);
  parser.Register("General/Raw", &fields.raw, quvex::kConfTypeRawString, nullptr);
  // A type code no storage has: refused like the untyped key.
  parser.Register("General/Unknown", &fields.untyped, 99, nullptr);
}

const char* const kKeys[] = {"General/None",  "general/INT",    "General/Bool",  "General/String",
                             "General/List",  "General/Time",   "General/Size",  "General/Ints",
                             "General/Times", "General/Sizes",  "General/Object", "General/ObjectAlt",
                             "General/Raw",   "General/Unknown", "General/Missing"};

[[noreturn]] void Broken(const char* rule, const std::string& text) {
  std::fprintf(stderr, "%s broke its contract on [%s]\n", rule, text.c_str());
  std::abort();
}

// A refused text must leave the output as it was.
template <typename T, typename Rule>
void CheckRule(const char* name, Rule rule, const std::string& text) {
  const T sentinel = static_cast<T>(-12345);
  T out = sentinel;
  const bool accepted = rule("Key", text, out, &quvex::base::Log);
  if (!accepted && out != sentinel) Broken(name, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  quvex::fuzz::FuzzInput input(data, size);
  const char separator = static_cast<char>(input.TakeByte());
  const std::string text = input.RestText();

  Fields fields;
  quvex::ConfParser parser(&quvex::base::Log);
  Register(parser, fields);
  for (const char* key : kKeys) parser.SetNewVal(key, text);

  CheckRule<int32_t>("ParseInt", quvex::ParseInt, text);
  CheckRule<int32_t>("ParseTime", quvex::ParseTime, text);
  CheckRule<int64_t>("ParseSize", quvex::ParseSize, text);
  int64_t bytes = 0;
  if (quvex::ParseSize("Key", text, bytes, nullptr) && bytes < 0) Broken("ParseSize", text);

  quvex::ConfStringList items;
  try {
    quvex::Split(text, items, separator);
  } catch (const std::exception&) {
    // An unclosed quote or a final backslash is refused.
  }
  std::string path = text;
  quvex::AddTrailingSlash(path);
  return 0;
}
