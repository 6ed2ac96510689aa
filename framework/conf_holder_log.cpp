// ConfForLog: registration and application of the Logging keys.
#include "framework/conf_holder_log.h"

#include "base/qx_log.h"
#include "framework/command_line.h"

namespace quvex {

// m_ipc_level is copied from m_level, so both start as "Debug"; this holds only while m_level is
// declared before m_ipc_level.
ConfForLog::ConfForLog()
    : m_level("Debug"),
      m_syslog_facility("Daemon"),
      m_layout(kDefaultLogLayout),
      m_print_to_console(false),
      m_ipc_level(m_level),
      m_file_name(base::kSyslogTargetName) {}

ConfForLog::~ConfForLog() = default;

bool ConfForLog::RegisterOptions(IfConfParserPtr parser) {
  // The defaults handed to the parser are always the built-in ones, whatever
  // this holder holds at the moment.
  static const ConfForLog defaults;
  parser->Register("Logging/Level", &m_level, kConfTypeString,
                   &defaults.m_level);
  parser->Register("Logging/SyslogFacility", &m_syslog_facility,
                   kConfTypeString, &defaults.m_syslog_facility);
  parser->Register("Logging/PrintToConsole", &m_print_to_console,
                   kConfTypeBool, &defaults.m_print_to_console);
  parser->Register("Logging/Layout", &m_layout, kConfTypeString,
                   &defaults.m_layout);
  parser->Register("Logging/IpcLevel", &m_ipc_level, kConfTypeString,
                   &defaults.m_ipc_level);
  parser->Register("Logging/FileName", &m_file_name, kConfTypeString,
                   &defaults.m_file_name);
  return true;
}

bool ConfForLog::Validate(IfConfLoader* /*loader*/) {
  // An empty layout is replaced before Configure, so the log never receives one.
  if (m_layout.empty()) m_layout = kDefaultLogLayout;
  // A refused level, facility or file throws from here, reaching the loader's Load, which then
  // cancels daemonising and rethrows.
  if (base::Log.Configure(m_file_name.c_str(), m_level, m_syslog_facility,
                          m_print_to_console, gCheckOnly, m_layout)) {
    // The "ipc" log inherits only after the main log accepted the new settings.
    base::IpcLog().Inherit(base::Log, m_ipc_level);
    return true;
  }
  // Written through the same log whose configuration just failed, and only if it still has FATAL
  // enabled.
  if (base::Log.IsFatalEnabled()) {
    base::Log.Write(base::kLogFatal, "Error in init log system");
  }
  return false;
}

}  // namespace quvex
