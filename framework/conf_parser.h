// ConfParser: the typed registry that turns configuration texts into the
// fields of a configuration holder.
//
// A holder registers each key with the address of its field, a type code and
// the address of a default value; the loader then hands every delivered
// (key, value) pair to SetNewVal, which converts the text by the key's type
// (the grammar of conf_value_grammar.h) and writes the field. Keys are
// matched without regard to case.
//
// Type codes and the storage each one needs:
//   0  none                      every value is refused
//   1  int32_t                   integer
//   2  bool                      yes/on/true or no/off/false, any case
//   3  std::string               one pair of enclosing double quotes removed
//   4  ConfStringList            list (',')
//   5  int32_t, seconds          time
//   6  int64_t, bytes            size
//   7  std::vector<int32_t>      list of integers
//   8  std::vector<int32_t>      list of times
//   9  std::vector<int64_t>      list of sizes
//   10, 11  IfConfTextValue      the text handed to SetFromText unchanged
//   12 std::string               the text as delivered
// For 1, 2, 5 and 6 a blank text stores the registered default (when one was
// given) and succeeds. A value of any type that holds a NUL character is
// refused: the texts go on to system calls as C strings, which would end at
// it. A refused value leaves the field as it was, except for the lists 7 to
// 9, which keep the items converted before the bad one.
//
// Every failure of SetNewVal is its false result and one line on the
// parser's log; nothing is thrown.
//
// Lifetime: the registry does not own the storage or the defaults; they must
// outlive the parser (a parser is made for one load).
// Thread-safety: none; a parser is used by one thread.
#ifndef QUVEX_FRAMEWORK_CONF_PARSER_H_
#define QUVEX_FRAMEWORK_CONF_PARSER_H_

#include <string>

#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "framework/conf_value_grammar.h"

namespace quvex {
namespace base {
class LogClass;
}  // namespace base

enum ConfValueType {
  kConfTypeNone = 0,
  kConfTypeInt = 1,
  kConfTypeBool = 2,
  kConfTypeString = 3,
  kConfTypeStringList = 4,
  kConfTypeTime = 5,
  kConfTypeSize = 6,
  kConfTypeIntList = 7,
  kConfTypeTimeList = 8,
  kConfTypeSizeList = 9,
  kConfTypeObject = 10,
  kConfTypeObjectAlt = 11,
  kConfTypeRawString = 12,
};

// Storage of the type codes 10 and 11: an object that sets itself from text.
class IfConfTextValue {
 public:
  virtual ~IfConfTextValue();
  virtual void SetFromText(const std::string& text) = 0;
};

// What a holder sees of the parser.
class IfConfParser {
 public:
  virtual ~IfConfParser();
  // Enters the key under its lower-cased name, replacing an earlier entry of
  // that name. `default_value` (of the storage's type) may be null.
  virtual void Register(const std::string& name, void* storage, int type,
                        const void* default_value) = 0;
};

typedef boost::shared_ptr<IfConfParser> IfConfParserPtr;

class ConfParser : public IfConfParser {
 public:
  // An empty registry writing its messages to `log` (null: no messages).
  explicit ConfParser(base::LogClass* log);
  ~ConfParser() override;

  ConfParser(const ConfParser&) = delete;
  ConfParser& operator=(const ConfParser&) = delete;

  void Register(const std::string& name, void* storage, int type,
                const void* default_value) override;

  // Converts and stores one value; true on success. Lines: DEBUG
  // "SetNewVal: variable =[" + name + "] val=[" + value + "]" (the whole
  // value, a NUL in it shown as "\x00" like any control character);
  // ERROR "unknown variable name " + name; WARN "Wrong value [" + value +
  // "] in variable " + name + ": a value cannot hold a NUL character",
  // "Variable " + name + " has not initialize type !?", name + ": have wrong
  // type " + code, "Wrong value [" + value + "] in bool variable " + name,
  // the grammar's refusals, and "error on variable " + name + ": " + text for
  // a thrown conversion error.
  bool SetNewVal(const std::string& name, const std::string& value);

  struct Pimpl;

 private:
  boost::scoped_ptr<Pimpl> m_pimpl;
};

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_CONF_PARSER_H_
