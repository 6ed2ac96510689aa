// ConfParser: the typed key registry and its conversions by type code.
#include "framework/conf_parser.h"

#include <cstdint>
#include <exception>
#include <map>
#include <vector>

#include "base/qx_log.h"

namespace quvex {

namespace {

struct Entry {
  void* storage;
  int type;
  const void* default_value;
};

std::string Lowered(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Yes/no words of the boolean keys, without regard to case.
bool ParseBool(const std::string& trimmed, bool* out) {
  const std::string word = Lowered(trimmed);
  if (word == "yes" || word == "on" || word == "true") {
    *out = true;
    return true;
  }
  if (word == "no" || word == "off" || word == "false") {
    *out = false;
    return true;
  }
  return false;
}

// A blank value of a scalar key: the registered default, when there is one.
template <typename T>
void StoreDefault(const Entry& entry) {
  if (entry.default_value != nullptr) {
    *static_cast<T*>(entry.storage) =
        *static_cast<const T*>(entry.default_value);
  }
}

// The list types 7 to 9: every item through the element rule, in order.
template <typename T>
bool SetList(const std::string& name, const std::string& value, void* storage,
             bool (*rule)(const std::string&, const std::string&, T&,
                          base::LogClass*),
             base::LogClass* log) {
  ConfStringList items;
  Split(value, items, ',');
  if (items.empty()) return true;
  std::vector<T>& field = *static_cast<std::vector<T>*>(storage);
  field.clear();
  for (const std::string& item : items) {
    T converted;
    if (!rule(name, item, converted, log)) return false;
    field.push_back(converted);
  }
  return true;
}

}  // namespace

IfConfTextValue::~IfConfTextValue() = default;
IfConfParser::~IfConfParser() = default;

struct ConfParser::Pimpl {
  explicit Pimpl(base::LogClass* log) : log(log) {}

  // Written with its length: a value may hold a NUL, which must show in the
  // line rather than end it.
  void Log(int level, const std::string& text) const {
    if (log != nullptr && log->IsEnabled(level)) log->Write(level, text);
  }

  bool Convert(const std::string& name, const std::string& value,
               const Entry& entry);

  std::map<std::string, Entry> registry;
  base::LogClass* const log;
};

bool ConfParser::Pimpl::Convert(const std::string& name,
                                const std::string& value, const Entry& entry) {
  void* const storage = entry.storage;
  switch (entry.type) {
    case kConfTypeNone:
      Log(base::kLogWarn, "Variable " + name + " has not initialize type !?");
      return false;
    case kConfTypeInt:
    case kConfTypeBool:
    case kConfTypeTime:
    case kConfTypeSize: {
      const std::string trimmed = TrimBlanks(value);
      if (trimmed.empty()) {
        if (entry.type == kConfTypeBool) {
          StoreDefault<bool>(entry);
        } else if (entry.type == kConfTypeSize) {
          StoreDefault<int64_t>(entry);
        } else {
          StoreDefault<int32_t>(entry);
        }
        return true;
      }
      if (entry.type == kConfTypeInt) {
        return ParseInt(name, trimmed, *static_cast<int32_t*>(storage), log);
      }
      if (entry.type == kConfTypeTime) {
        return ParseTime(name, trimmed, *static_cast<int32_t*>(storage), log);
      }
      if (entry.type == kConfTypeSize) {
        return ParseSize(name, trimmed, *static_cast<int64_t*>(storage), log);
      }
      bool flag = false;
      if (!ParseBool(trimmed, &flag)) {
        Log(base::kLogWarn,
            "Wrong value [" + value + "] in bool variable " + name);
        return false;
      }
      *static_cast<bool*>(storage) = flag;
      return true;
    }
    case kConfTypeString: {
      std::string& field = *static_cast<std::string*>(storage);
      field = value;
      StripQuotes(field);
      return true;
    }
    case kConfTypeStringList:
      Split(value, *static_cast<ConfStringList*>(storage), ',');
      return true;
    case kConfTypeIntList:
      return SetList<int32_t>(name, value, storage, &ParseInt, log);
    case kConfTypeTimeList:
      return SetList<int32_t>(name, value, storage, &ParseTime, log);
    case kConfTypeSizeList:
      return SetList<int64_t>(name, value, storage, &ParseSize, log);
    case kConfTypeObject:
    case kConfTypeObjectAlt:
      static_cast<IfConfTextValue*>(storage)->SetFromText(value);
      return true;
    case kConfTypeRawString:
      *static_cast<std::string*>(storage) = value;
      return true;
    default:
      Log(base::kLogWarn,
          name + ": have wrong type " + std::to_string(entry.type));
      return false;
  }
}

ConfParser::ConfParser(base::LogClass* log) : m_pimpl(new Pimpl(log)) {}

ConfParser::~ConfParser() = default;

void ConfParser::Register(const std::string& name, void* storage, int type,
                          const void* default_value) {
  m_pimpl->registry[Lowered(name)] = Entry{storage, type, default_value};
}

bool ConfParser::SetNewVal(const std::string& name, const std::string& value) {
  if (m_pimpl->log != nullptr && m_pimpl->log->IsDebugEnabled()) {
    m_pimpl->Log(base::kLogDebug, "SetNewVal: variable =[" + name + "] val=[" + value + "]");
  }
  const auto found = m_pimpl->registry.find(Lowered(name));
  if (found == m_pimpl->registry.end()) {
    m_pimpl->Log(base::kLogError, "unknown variable name " + name);
    return false;
  }
  // Every value ends up as a path, a command, an address or a name handed
  // to system calls as a C string, which stops at the first NUL: the checks
  // would pass on the text before it while the program uses the whole text.
  if (value.find('\0') != std::string::npos) {
    m_pimpl->Log(base::kLogWarn, "Wrong value [" + value + "] in variable " + name +
                                     ": a value cannot hold a NUL character");
    return false;
  }
  try {
    return m_pimpl->Convert(name, value, found->second);
  } catch (const std::exception& e) {
    m_pimpl->Log(base::kLogWarn,
                 "error on variable " + name + ": " + e.what());
    return false;
  }
}

}  // namespace quvex
