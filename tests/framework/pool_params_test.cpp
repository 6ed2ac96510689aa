// The pool settings string: sizes, options and every refusal, as one table.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "framework/pool_params.h"

namespace {

using QxThreadsPool::Params;

// One settings text that Parse accepts, and the Params fields it must yield when the caller passes
// 77 as the stop timeout.
struct Accepted {
  const char* settings;
  int min;
  int max;
  int free_time;
  bool stat;
  int stop_timeout;  // the caller passes 77
  long long stack_size;
  const char* log_level;
};

// An empty text and "auto" give the defaults: 2-1000 threads, an idle time of 120, and a stack of
// 524288. A leading 0 reads as octal, so "010-020" gives 8 and 16. A maximum of 0 or none gives
// 1000. "1500" keeps a minimum above the maximum. Suffixes scale the values: 5m is 300, 2h is
// 7200, and 1m of stack is 1048576. Option names ignore case and spaces, the last stat wins, and
// quoted parts are read as unquoted.
const Accepted kAccepted[] = {
    {"", 2, 1000, 120, false, 77, 524288, ""},
    {"auto", 2, 1000, 120, false, 77, 524288, ""},
    {"AUTO,stat=yes", 2, 1000, 120, true, 77, 524288, ""},
    {"4", 4, 1000, 120, false, 77, 524288, ""},
    {"4-0", 4, 1000, 120, false, 77, 524288, ""},
    {"2-20", 2, 20, 120, false, 77, 524288, ""},
    {"3-3", 3, 3, 120, false, 77, 524288, ""},
    {"010-020", 8, 16, 120, false, 77, 524288, ""},
    {"1-2147483647", 1, 2147483647, 120, false, 77, 524288, ""},
    {"5-", 5, 1000, 120, false, 77, 524288, ""},
    {"1500", 1500, 1000, 120, false, 77, 524288, ""},
    {"2-20,timeout=5m", 2, 20, 300, false, 77, 524288, ""},
    {"2-20,timeout=0", 2, 20, 0, false, 77, 524288, ""},
    {"2-20, STAT = yes ", 2, 20, 120, true, 77, 524288, ""},
    {"2-20,stat=on,stat=off", 2, 20, 120, false, 77, 524288, ""},
    {"2-20,stop_timeout=0", 2, 20, 120, false, 0, 524288, ""},
    {"2-20,stop_timeout=2h", 2, 20, 120, false, 7200, 524288, ""},
    {"2-20,log_level=debug", 2, 20, 120, false, 77, 524288, "debug"},
    {"2-20,stack_size=1m", 2, 20, 120, false, 77, 1048576, ""},
    {"\"2-20\",\"timeout=1h\"", 2, 20, 3600, false, 77, 524288, ""},
};

TEST(PoolParamsTest, AcceptedSettingsGiveTheirValues) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.settings);
    // Parse gets the library's Log here; the refusal test passes nullptr instead.
    const Params p = Params::Parse(c.settings, 77, &quvex::base::Log);
    EXPECT_EQ(c.min, p.m_min);
    EXPECT_EQ(c.max, p.m_max);
    // No accepted text chooses another type: every row must come out as T_MIN_MAX.
    EXPECT_EQ(QxThreadsPool::T_MIN_MAX, p.m_type);
    EXPECT_EQ(c.free_time, p.m_free_time);
    EXPECT_EQ(c.stat, p.m_collect_stat);
    EXPECT_EQ(c.stop_timeout, p.m_stop_timeout);
    EXPECT_EQ(c.stack_size, p.m_stack_size);
    EXPECT_EQ(c.log_level, p.m_log_level);
  }
}

// A settings text Parse must refuse, and the exact what() text it throws.
struct Refused {
  const char* settings;
  const char* message;
};

// A minimum of 0 or below, and a maximum under the minimum, are refused. So are trailing
// characters, an empty first part, an option without '=', an unknown option, and a value the
// option cannot read. A bad log level gets its own message.
const Refused kRefused[] = {
    {"0-5", "wrong min threads number in '0-5'"},
    {"-5", "wrong min threads number in '-5'"},
    {"5-3", "wrong max threads number in '5-3'"},
    // Numbers beyond int are refused, not cut to 32 bits: these read as 2-20,
    // 2-1000 and a minimum of 1215752191 threads.
    {"4294967298-20", "wrong min threads number in '4294967298-20'"},
    {"2-4294967296", "wrong max threads number in '2-4294967296'"},
    {"99999999999", "wrong min threads number in '99999999999'"},
    {"5x", "wrong pool settings in '5x'"},
    {"auto2", "wrong pool settings in 'auto2'"},
    {",stat=yes", "wrong pool settings in ',stat=yes'"},
    {"2-20,timeout", "wrong pool settings in '2-20,timeout': can not find '=' in option"},
    {"2-20,foo=1", "wrong pool settings '2-20,foo=1': error in option 'foo'"},
    {"2-20,timeout=-1", "wrong pool settings '2-20,timeout=-1': error in option 'timeout'"},
    {"2-20,stat=1", "wrong pool settings '2-20,stat=1': error in option 'stat'"},
    {"2-20,log_level=verbose",
     "error in log_level options: Error in level value verbose. Use Quiet | Error | Alert | Info | Debug"},
};

TEST(PoolParamsTest, RefusedSettingsThrowTheirMessage) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.settings);
    try {
      Params::Parse(c.settings, 120, nullptr);
      // Reached only if Parse returns. An exception of another type than std::invalid_argument
      // escapes the loop and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.message, std::string(e.what()));
    }
  }
}

TEST(PoolParamsTest, EightValueConstructorRefusesBrokenInvariants) {
  // With T_MIN_MAX the constructor refuses a minimum of 0 and a minimum above the maximum.
  EXPECT_THROW(Params(0, 5, QxThreadsPool::T_MIN_MAX, 1, 1, false, "", 1), std::logic_error);
  EXPECT_THROW(Params(6, 5, QxThreadsPool::T_MIN_MAX, 1, 1, false, "", 1), std::logic_error);
  // Without an upper bound the maximum is not looked at.
  EXPECT_NO_THROW(Params(6, 5, static_cast<QxThreadsPool::Type>(0), 1, 1, false, "", 1));
  // A default-built Params has a minimum of 2, a maximum of 1000 and a stop timeout of 120.
  const Params defaults;
  EXPECT_EQ(2, defaults.m_min);
  EXPECT_EQ(1000, defaults.m_max);
  EXPECT_EQ(120, defaults.m_stop_timeout);
}

}  // namespace
