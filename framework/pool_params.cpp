// QxThreadsPool::Params: defaults, the checked constructor and the settings
// string parser.
#include "framework/pool_params.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

#include "base/qx_log.h"
#include "framework/conf_parser.h"
#include "framework/conf_value_grammar.h"

namespace QxThreadsPool {

const int Params::ParamsDefaults_Min = 2;
const int Params::ParamsDefaults_Max = 1000;
const Type Params::ParamsDefaults_Type = T_MIN_MAX;
const int Params::ParamsDefaults_FreeTime = 120;
const int64_t Params::ParamsDefaults_StackSize = 524288;
const bool Params::ParamsDefaults_Stat = false;
const std::string Params::ParamsDefaults_LogLevel;
const int Params::ParamsDefaults_StopTimeout = 120;

Params::Params()
    : m_min(ParamsDefaults_Min),
      m_max(ParamsDefaults_Max),
      m_type(ParamsDefaults_Type),
      m_free_time(ParamsDefaults_FreeTime),
      m_stack_size(ParamsDefaults_StackSize),
      m_collect_stat(ParamsDefaults_Stat),
      m_log_level(ParamsDefaults_LogLevel),
      m_stop_timeout(ParamsDefaults_StopTimeout) {}

Params::Params(int min, int max, Type type, int free_time, int64_t stack_size, bool stat,
               const std::string& log_level, int stop_timeout)
    : m_min(min),
      m_max(max),
      m_type(type),
      m_free_time(free_time),
      m_stack_size(stack_size),
      m_collect_stat(stat),
      m_log_level(log_level),
      m_stop_timeout(stop_timeout) {
  if (!(m_min > 0)) throw std::logic_error("m_min>0");
  if (!(m_type != T_MIN_MAX || m_min <= m_max)) throw std::logic_error("m_type!=T_MIN_MAX || m_min<=m_max");
}

Params::Params(const std::string& settings, int stop_timeout, quvex::base::LogClass* log)
    : Params(Parse(settings, stop_timeout, log)) {}

namespace {

// One number as C's %i conversion reads it from `text` (the item holds only
// digits and '-', so: an optional '-', then octal digits after a leading 0,
// else decimal); `end` is left after it. False when no number begins there.
// A number beyond int is flagged in `overflow` rather than cut to 32 bits, as
// sscanf would silently do: "4294967298" must not read as 2.
bool ReadNumber(const char* text, const char** end, int* value, bool* overflow) {
  errno = 0;
  char* stop = nullptr;
  const long number = std::strtol(text, &stop, 0);
  *end = stop;
  if (stop == text) return false;
  *overflow = errno == ERANGE || number > INT_MAX || number < INT_MIN;
  *value = *overflow ? 0 : static_cast<int>(number);
  return true;
}

// The size item: "auto", "N" or "MIN-MAX" (numbers as C's %i reads them, so a
// leading 0 means octal).
void ParseSizeItem(const std::string& item, const std::string& settings, Params& params) {
  if (::strcasecmp(item.c_str(), "auto") == 0) return;  // the default size
  for (const char c : item) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-') {
      throw std::invalid_argument("wrong pool settings in '" + settings + "'");
    }
  }
  int min = 0;
  int max = 0;
  bool overflow = false;
  const char* end = nullptr;
  if (!ReadNumber(item.c_str(), &end, &min, &overflow)) {
    throw std::invalid_argument("wrong pool settings in '" + settings + "'");
  }
  if (overflow || min < 1) {
    throw std::invalid_argument("wrong min threads number in '" + settings + "'");
  }
  int read = 1;
  if (*end == '-' && ReadNumber(end + 1, &end, &max, &overflow)) {
    if (overflow) throw std::invalid_argument("wrong max threads number in '" + settings + "'");
    read = 2;
  }
  if (read == 1 || max == 0) {
    max = Params::ParamsDefaults_Max;
  } else if (max < min) {
    throw std::invalid_argument("wrong max threads number in '" + settings + "'");
  }
  params.m_min = min;
  params.m_max = max;
  params.m_type = T_MIN_MAX;
}

}  // namespace

Params Params::Parse(const std::string& settings, int stop_timeout, quvex::base::LogClass* log) {
  Params params;
  params.m_stop_timeout = stop_timeout;
  quvex::ConfStringList items;
  quvex::Split(settings, items, ',');
  if (items.empty()) return params;
  ParseSizeItem(items.front(), settings, params);

  // Registered without defaults: an option not given keeps what the size
  // item and the defaults left.
  quvex::ConfParser options(log);
  options.Register("stack_size", &params.m_stack_size, quvex::kConfTypeSize, nullptr);
  options.Register("stat", &params.m_collect_stat, quvex::kConfTypeBool, nullptr);
  options.Register("timeout", &params.m_free_time, quvex::kConfTypeTime, nullptr);
  options.Register("log_level", &params.m_log_level, quvex::kConfTypeString, nullptr);
  options.Register("stop_timeout", &params.m_stop_timeout, quvex::kConfTypeTime, nullptr);
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string& item = items[i];
    const std::string::size_type equals = item.find('=');
    if (equals == std::string::npos) {
      throw std::invalid_argument("wrong pool settings in '" + settings +
                                  "': can not find '=' in option");
    }
    const std::string name = quvex::TrimBlanks(item.substr(0, equals));
    const std::string value = quvex::TrimBlanks(item.substr(equals + 1));
    if (!options.SetNewVal(name, value)) {
      throw std::invalid_argument("wrong pool settings '" + settings + "': error in option '" +
                                  name + "'");
    }
  }
  if (!params.m_log_level.empty()) {
    try {
      quvex::base::LogClass::ParseLevel(params.m_log_level);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string("error in log_level options: ") + e.what());
    }
  }
  return params;
}

}  // namespace QxThreadsPool
