// QxThreadsPool::Params: the eight settings of a thread pool and their parser.
//
// A pool's settings are written as one string: a size ("auto", "N" or
// "MIN-MAX") followed by comma-separated name=value options (stack_size, stat,
// timeout, log_level, stop_timeout), for example "2-20,timeout=5m,stat=yes".
// The daemon keeps its check pool's string in NSS/CheckPoolOptions and parses
// it at start-up and at every reload; BaseThreadsPool::Init applies the result.
//
// Thread-safety: a plain value; copies are independent. Parse may run on any
// thread (it builds its own option parser).
#ifndef QUVEX_FRAMEWORK_POOL_PARAMS_H_
#define QUVEX_FRAMEWORK_POOL_PARAMS_H_

#include <cstdint>
#include <string>

namespace quvex {
namespace base {
class LogClass;
}
}

namespace QxThreadsPool {

// Pool types. T_MIN_MAX keeps the pool between a minimum and a maximum; the
// values 0 and 1 put no upper bound on growth, and a pool built with mode 1
// starts (online processors + 1) threads for type 0. The settings string always
// yields T_MIN_MAX.
enum Type { T_MIN_MAX = 2 };

struct Params {
  static const int ParamsDefaults_Min;                // 2
  static const int ParamsDefaults_Max;                // 1000
  static const Type ParamsDefaults_Type;              // T_MIN_MAX
  static const int ParamsDefaults_FreeTime;           // 120 seconds
  static const int64_t ParamsDefaults_StackSize;      // 524288 bytes
  static const bool ParamsDefaults_Stat;              // false
  static const std::string ParamsDefaults_LogLevel;   // ""
  static const int ParamsDefaults_StopTimeout;        // 120 seconds

  // The defaults above.
  Params();
  // The eight values. Throws std::logic_error "m_min>0" or
  // "m_type!=T_MIN_MAX || m_min<=m_max" when they break the invariants: such
  // values can only come from a programming error.
  Params(int min, int max, Type type, int free_time, int64_t stack_size,
         bool stat, const std::string& log_level, int stop_timeout);
  // Parse(settings, stop_timeout, log).
  Params(const std::string& settings, int stop_timeout,
         quvex::base::LogClass* log);

  // Parses a settings string; an empty one gives the defaults with the given
  // stop timeout. The option parser writes its own messages to `log`. Throws
  // std::invalid_argument with the settings string quoted in the text:
  //   "wrong pool settings in '<s>'"               bad size item
  //   "wrong min threads number in '<s>'"          minimum below 1
  //   "wrong max threads number in '<s>'"          maximum below the minimum
  //   "wrong pool settings in '<s>': can not find '=' in option"
  //   "wrong pool settings '<s>': error in option '<name>'"
  //   "error in log_level options: <level parser's text>"
  // The result is not checked by the invariants of the eight-value
  // constructor: "1500" gives minimum 1500 above maximum 1000.
  static Params Parse(const std::string& settings, int stop_timeout,
                      quvex::base::LogClass* log);

  int m_min;                // threads started by Init; those up to it never time out
  int m_max;                // upper bound for T_MIN_MAX
  Type m_type;
  int m_free_time;          // idle timeout in seconds of threads above m_min; 0 = none
  int64_t m_stack_size;     // stored only: threads keep the default stack size
  bool m_collect_stat;
  std::string m_log_level;  // pool log level; empty = the level of Init's log
  int m_stop_timeout;       // seconds for busy threads and each join; <= 0 = no bound
};

}  // namespace QxThreadsPool

#endif  // QUVEX_FRAMEWORK_POOL_PARAMS_H_
