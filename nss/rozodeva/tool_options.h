// The command line of quvex-nss-rozodeva, the administrator's quarantine tool.
//
//   -h, --help             usage on stdout
//   -v, --version          "quvex-nss-rozodeva - version 6.0.2.2" on stdout
//   -l, --level NAME       main log level until the configuration is loaded
//   --syslogfacility NAME  its syslog facility
//   -i, --ipc-level NAME   "ipc" log level
//   --log-filename NAME    log file, or "syslog"
//   --agent ADDRESS        control agent; empty: no configuration request
//   --timeout SECONDS      for the agent and for each rescan exchange
//   --show, --remove, --restore, --rescan REGEX   repeatable command patterns
//   --restore-dir DIR      restore into DIR instead of the original paths
//   --answer yes|no        answer to every overwrite question
//   positional arguments   accepted and ignored
//
// The options are those of boost.program_options with its default style, so
// long options may be abbreviated while unambiguous, and an empty value
// after "=" is refused ("--remove=" must not match every file), but for
// "--agent=", which takes the empty value. The command patterns
// take one value per occurrence and keep command-line order; every other
// option may be given once.
//
// Thread-safety: used on the main thread only.
#ifndef QUVEX_NSS_ROZODEVA_TOOL_OPTIONS_H_
#define QUVEX_NSS_ROZODEVA_TOOL_OPTIONS_H_

#include <ostream>
#include <string>
#include <vector>

namespace quvex {
namespace nss {

// Where the parsed command line is stored; the defaults apply to options the
// command line does not give.
struct ToolOptions {
  std::string agent;
  int timeout = 0;
  std::string level;
  std::string ipc_level;
  std::string log_filename;
  std::string syslogfacility;
  std::vector<std::string> filenames;  // positional arguments, never used
  std::vector<std::string> show;
  std::vector<std::string> remove;
  std::vector<std::string> restore;
  std::vector<std::string> rescan;
  std::string answer;
  std::string restore_dir;
  bool help = false;
  bool version = false;
};

// Parses the arguments into `options` (defaults included). The option
// library's exceptions (unknown option, missing or repeated value, bad
// number) pass to the caller.
void ParseToolCommandLine(int argc, char** argv, ToolOptions& options);

// "Usage: " + program + " [parameters ...]\n\n" and the group "Available
// command line parameters" as the option library formats it.
void PrintToolHelp(std::ostream& out, const std::string& program);

// The checks that follow the parse: a non-empty answer must be yes or no in
// any case (std::invalid_argument "wrong answer argument '" + answer + "':
// wait 'yes' or 'no"), and a non-empty restore directory must be an existing
// directory (std::invalid_argument "wrong restore-dir. '" + dir + "' is not a
// directory").
void CheckToolOptions(const ToolOptions& options);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_ROZODEVA_TOOL_OPTIONS_H_
