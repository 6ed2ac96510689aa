// The value grammar: numbers with their units, lists, quotes and slashes.
#include "framework/conf_value_grammar.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "base/qx_log.h"

namespace quvex {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

void Warn(base::LogClass* log, const std::string& text) {
  if (log != nullptr && log->IsWarnEnabled()) {
    log->Write(base::kLogWarn, text.c_str());
  }
}

// The "Wrong value" refusal of the integer, time and size rules.
bool Refuse(base::LogClass* log, const std::string& name,
            const std::string& text, const char* kind) {
  if (!name.empty()) {
    Warn(log, "Wrong value [" + text + "] in " + kind + " variable " + name);
  }
  return false;
}

// A whole decimal number: an optional sign, then at least one digit and
// nothing else. The magnitude is accumulated with an overflow check against
// `limit`; false for any other text or a magnitude above the limit.
bool ParseDecimal(const std::string& text, uint64_t limit, bool* negative,
                  uint64_t* magnitude) {
  std::string::size_type i = 0;
  *negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    *negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *magnitude = value;
  return true;
}

// Reads digits of the base from `start` as far as they go. False when there
// are none or the value needs more than 32 bits.
bool ScanUnsigned32(const std::string& text, std::string::size_type start,
                    unsigned base, uint32_t* out) {
  uint64_t value = 0;
  std::string::size_type i = start;
  for (; i < text.size(); ++i) {
    const char c = ToLower(text[i]);
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      break;
    }
    if (digit >= base) break;
    value = value * base + digit;
    if (value > std::numeric_limits<uint32_t>::max()) return false;
  }
  if (i == start) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// Removes a last character that names a unit and returns its factor; any
// other last character stays and the factor is 1.
uint64_t TakeUnit(std::string& number, const char* units,
                  const uint64_t* factors) {
  if (number.empty()) return 1;
  const char last = ToLower(number.back());
  for (int i = 0; units[i] != '\0'; ++i) {
    if (last == units[i]) {
      number.pop_back();
      return factors[i];
    }
  }
  return 1;
}

}  // namespace

bool ParseInt(const std::string& name, const std::string& text, int32_t& out,
              base::LogClass* log) {
  if (!text.empty() && text[0] == '0') {
    const bool hex = text.size() > 1 && (text[1] == 'x' || text[1] == 'X');
    uint32_t value = 0;
    if (!(hex ? ScanUnsigned32(text, 2, 16, &value)
              : ScanUnsigned32(text, 0, 8, &value))) {
      Warn(log, std::string("Can not recognize ") + (hex ? "hex" : "oct") +
                    " value in [" + text + "]");
      return false;
    }
    out = static_cast<int32_t>(value);  // the bit pattern, as written
    return true;
  }
  bool negative = false;
  uint64_t magnitude = 0;
  const uint64_t max = std::numeric_limits<int32_t>::max();
  if (!ParseDecimal(text, max + 1, &negative, &magnitude) ||
      (!negative && magnitude > max)) {
    return Refuse(log, name, text, "integer");
  }
  out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                 : static_cast<int32_t>(magnitude);
  return true;
}

bool ParseTime(const std::string& name, const std::string& text, int32_t& out,
               base::LogClass* log) {
  static const char kUnits[] = "smhd";
  static const uint64_t kFactors[] = {1, 60, 3600, 86400};
  std::string number = text;
  const uint64_t factor = TakeUnit(number, kUnits, kFactors);
  const uint64_t max = std::numeric_limits<int32_t>::max();
  bool negative = false;
  uint64_t magnitude = 0;
  if (number.empty() || number[0] == '-' ||
      !ParseDecimal(number, max, &negative, &magnitude) ||
      magnitude > max / factor) {
    return Refuse(log, name, text, "time");
  }
  out = static_cast<int32_t>(magnitude * factor);
  return true;
}

bool ParseSize(const std::string& name, const std::string& text, int64_t& out,
               base::LogClass* log) {
  static const char kUnits[] = "bkmg";
  static const uint64_t kFactors[] = {1, 1024, 1048576, 1073741824};
  std::string number = text;
  const uint64_t factor = TakeUnit(number, kUnits, kFactors);
  // The storage is signed: a larger count would read back as negative.
  const uint64_t max = std::numeric_limits<int64_t>::max();
  bool negative = false;
  uint64_t magnitude = 0;
  if (number.empty() || number[0] == '-' ||
      !ParseDecimal(number, std::numeric_limits<uint64_t>::max(), &negative,
                    &magnitude) ||
      magnitude > max / factor) {
    return Refuse(log, name, text, "size");
  }
  out = static_cast<int64_t>(magnitude * factor);
  return true;
}

void Split(const std::string& text, ConfStringList& out, char separator) {
  out.clear();
  std::string item;
  bool quoted = false;
  bool escaped = false;
  const auto finish_item = [&out, &item]() {
    std::string done = TrimBlanks(item);
    StripQuotes(done);
    out.push_back(done);
    item.clear();
  };
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      item += c;
      escaped = false;
    } else if (c == '\\') {
      const bool has_next = i + 1 < text.size();
      const char next = has_next ? text[i + 1] : '\0';
      // A backslash before an ordinary character is part of the item; only
      // before the separator, a backslash or a double quote it escapes.
      if (has_next && next != separator && next != '\\' && next != '"') {
        item += c;
      }
      escaped = true;
    } else if (c == '"') {
      quoted = !quoted;
      item += c;
    } else if (c == separator && !quoted) {
      finish_item();
    } else {
      item += c;
    }
  }
  if (quoted) throw std::invalid_argument("can't find final '\"' symbol");
  if (escaped) throw std::invalid_argument("can't find sybol after '\\'");
  if (!item.empty()) finish_item();
}

void StripQuotes(std::string& text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
}

std::string TrimBlanks(const std::string& text) {
  std::string::size_type first = 0;
  std::string::size_type last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

bool AddTrailingSlash(std::string& path) {
  if (path.empty() || path.back() != '/') path += '/';
  return true;
}

}  // namespace quvex
