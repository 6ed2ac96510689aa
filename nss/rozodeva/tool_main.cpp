// The tool's start-up: options, log, configuration, commands.
#include "nss/rozodeva/tool_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>

#include "base/qx_log.h"
#include "base/qx_log_escape.h"
#include "base/qx_log_recorder.h"
#include "framework/command_line.h"
#include "framework/conf_loader.h"
#include "framework/conf_holder_log.h"
#include "framework/version.h"
#include "nss/rozodeva/quarantine_commands.h"
#include "nss/rozodeva/tool_conf_holder.h"
#include "nss/rozodeva/tool_options.h"

namespace quvex {
namespace nss {

namespace {

const char kToolName[] = "quvex-nss-rozodeva";
const char kToolLogName[] = "nss-rozodeva";
// The daemon's component name: the tool works on the daemon's configuration.
const char kDaemonComponent[] = "quvex-nss";

void ConfigureLogs(const ToolOptions& options) {
  base::Log.SetName(kToolLogName);
  base::Log.Configure(options.log_filename.c_str(), options.level,
                      options.syslogfacility, false, false, kDefaultLogLayout);
  base::IpcLog().Inherit(base::Log, options.ipc_level);
}

// The path of a UNIX-domain agent address whose socket does not exist, or
// "" (an inet address, or a path that exists, however it got there).
std::string MissingAgentSocket(const std::string& address) {
  for (const char* prefix : {"local:", "unix:"}) {
    if (address.compare(0, std::strlen(prefix), prefix) != 0) continue;
    const std::string path = address.substr(std::strlen(prefix));
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return path;
    return "";
  }
  return "";
}

// A failed load does not stop the tool: the commands work with what the
// holder holds, the built-in defaults when the agent did not answer. The
// loader logs why, but the log is syslog unless the command line says
// otherwise, and a --remove or --restore on the default store must not
// surprise the administrator: one line on standard error says it, after the
// lines the load logged about a configuration it refused, since a syslog
// without a socket would keep them from everybody. A bad value is a WARN
// line, which the tool's default level (error) does not write.
//
// The agent is waited for as long as --timeout says, since one that starts
// later may still answer in time; but an agent whose socket does not exist
// has not started listening yet, and the tool, run by hand, does not wait for
// one that may never come.
void LoadConfiguration(const ToolOptions& options, ConfHolder& conf) {
  if (options.agent.empty()) return;
  // The address is the administrator's, but shown as any text the tool
  // writes.
  const std::string agent = base::ForDisplay(options.agent);
  if (!MissingAgentSocket(options.agent).empty()) {
    std::cerr << kToolName << ": no configuration from the agent at " << agent
              << ": its socket does not exist: the default settings are used" << std::endl;
    return;
  }
  base::LogRecorder reasons;
  ConfLoader loader(&conf, options.timeout);
  if (loader.Load(kDaemonConfigCode, kDaemonComponent, getpid(), options.agent,
                  1, nullptr, nullptr)) {
    return;
  }
  // IsNotFirstLoad: the agent answered this load's request.
  if (!loader.IsNotFirstLoad()) {
    std::cerr << kToolName << ": no configuration from the agent at " << agent
              << ": the default settings are used" << std::endl;
    return;
  }
  // The recorded lines are in display form already.
  for (const std::string& line : reasons.Lines()) std::cerr << kToolName << ": " << line << '\n';
  if (reasons.Omitted() > 0) {
    std::cerr << kToolName << ": ... and " << reasons.Omitted() << " more lines\n";
  }
  std::cerr << kToolName << ": the configuration from the agent at " << agent
            << (reasons.Lines().empty() ? " was refused (run with --level=alert for the reasons)"
                                        : " was refused for the reasons above")
            << ": the values taken from it and the default settings for the others are used"
            << std::endl;
}

}  // namespace

int RunControlTool(int argc, char** argv) {
  umask(2);
  base::Log.SetName(kToolLogName);
  ToolOptions options;
  ToolConfHolder conf;
  try {
    ParseToolCommandLine(argc, argv, options);
    if (options.help) {
      PrintToolHelp(std::cout, argc > 0 ? argv[0] : kToolName);
      return 0;
    }
    if (options.version) {
      std::cout << kToolName << " - version " << kVersion << std::endl;
      return 0;
    }
    CheckToolOptions(options);
    ConfigureLogs(options);
    LoadConfiguration(options, conf);
  } catch (std::exception& error) {
    // OptionErrorText: a command-line text holding the option library's
    // own placeholder would hang what().
    std::cerr << "options parser error: " << OptionErrorText(error) << std::endl;
    return 1;
  }
  QuarantineCommands commands(options, conf, std::cin, std::cout, std::cerr);
  try {
    commands.RunCommands();
  } catch (const std::exception& error) {
    // A failure names the entry or file it met, whose name any user chose.
    std::cerr << "Processing error: " << base::ForDisplay(error.what()) << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace nss
}  // namespace quvex
