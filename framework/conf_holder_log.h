// ConfForLog: the Logging keys of a program's configuration.
//
//   Logging/Level           string  "Debug"   level of the main log
//   Logging/SyslogFacility  string  "Daemon"  syslog facility
//   Logging/Layout          string  "%-7r [%t] %-5p %x - %m%n"
//   Logging/PrintToConsole  bool    no        copy every line to stderr
//   Logging/IpcLevel        string  "Debug"   level of the "ipc" log
//   Logging/FileName        string  "syslog"  log file, or syslog
//
// Validate configures the main log from them (a level, facility or file the
// log refuses throws its error) and lets the "ipc" log inherit the main log's
// settings with the IPC level.
//
// Thread-safety: as InterfaceConfHolder; the registration defaults come from
// one default instance made on first use, safely against concurrent first use.
#ifndef QUVEX_FRAMEWORK_CONF_HOLDER_LOG_H_
#define QUVEX_FRAMEWORK_CONF_HOLDER_LOG_H_

#include <string>

#include "framework/conf_holder.h"

namespace quvex {

constexpr const char kDefaultLogLayout[] = "%-7r [%t] %-5p %x - %m%n";

class ConfForLog : public InterfaceConfHolder {
 public:
  ConfForLog();
  ~ConfForLog() override;

  // Registers the six Logging keys with the built-in defaults. Returns true.
  bool RegisterOptions(IfConfParserPtr parser) override;
  // An empty layout becomes the default one; then the main log is configured
  // (with gCheckOnly) and the "ipc" log inherits it. False after FATAL "Error
  // in init log system" when the log reports failure.
  bool Validate(IfConfLoader* loader) override;

  std::string m_level;
  std::string m_syslog_facility;
  std::string m_layout;
  bool m_print_to_console;
  std::string m_ipc_level;
  std::string m_file_name;
};

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_CONF_HOLDER_LOG_H_
