// QxThreadsPool::Params: defaults, the checked constructor and the settings
// string parser.
#include "framework/pool_params.h"

#include <stdexcept>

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

}  // namespace QxThreadsPool
