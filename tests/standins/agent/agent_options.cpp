// AgentOptions: parsing and help text of the stand-in agent's command line.
#include "agent_options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace quvex {
namespace agent {

namespace {

// Codes start at 1000 so that getopt_long can never confuse them with the short option 'h' or with
// the '?' it returns for an unknown option or a missing argument.
enum OptionCode {
  kOptUnix = 1000,
  kOptTcp,
  kOptTcpHost,
  kOptConfig,
  kOptRecords,
  kOptComponent,
  kOptRefuse,
  kOptDrop,
  kOptHang,
  kOptDelay,
  kOptDelayOn,
  kOptExchangeTimeout,
  kOptLogFile,
  kOptLogLevel,
  kOptHelp,
};

// The all-zero entry ends the table, as getopt_long requires.
const option kLongOptions[] = {
    {"unix", required_argument, nullptr, kOptUnix},
    {"tcp", required_argument, nullptr, kOptTcp},
    {"tcp-host", required_argument, nullptr, kOptTcpHost},
    {"config", required_argument, nullptr, kOptConfig},
    {"records", required_argument, nullptr, kOptRecords},
    {"component", required_argument, nullptr, kOptComponent},
    {"refuse", required_argument, nullptr, kOptRefuse},
    {"drop", required_argument, nullptr, kOptDrop},
    {"hang", required_argument, nullptr, kOptHang},
    {"delay", required_argument, nullptr, kOptDelay},
    {"delay-on", required_argument, nullptr, kOptDelayOn},
    {"exchange-timeout", required_argument, nullptr, kOptExchangeTimeout},
    {"log-file", required_argument, nullptr, kOptLogFile},
    {"log-level", required_argument, nullptr, kOptLogLevel},
    {"help", no_argument, nullptr, kOptHelp},
    {nullptr, 0, nullptr, 0},
};

// errno is cleared first because strtol sets it only on overflow. end == text rejects text with no
// digits, *end != '\0' rejects trailing characters, and the range is checked on the long before
// narrowing to int. Example: "8080" against 0..65535 stores 8080, while "80x" and "70000" return
// false and leave out untouched.
bool ParseNumber(const char* text, int minimum, int maximum, int* out) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < minimum ||
      value > maximum) {
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

// Builds the --help text, with program shown as the command name in the usage line.
std::string AgentUsage(const char* program) {
  std::ostringstream text;
  text
      << "Usage: " << program << " --unix PATH [--tcp PORT] [options]\n"
      << "\n"
      << "Stand-in control agent: serves configuration (protocol 8195, kind "
         "108) from a\n"
      << "text file and records every configuration, store (8206) and "
         "statistics\n"
      << "(8196, 8197, 8211) exchange it receives.\n"
      << "\n"
      << "Listeners (at least one):\n"
      << "  --unix PATH             listen on the UNIX-domain socket PATH\n"
      << "  --tcp PORT              also listen on TCP PORT; 0 picks a free "
         "port\n"
      << "  --tcp-host HOST         TCP address to bind (default 127.0.0.1)\n"
      << "\n"
      << "Data:\n"
      << "  --config FILE           values to serve, one 'Section/Key=value' "
         "per line;\n"
      << "                          '#' starts a comment line; re-read on "
         "SIGHUP\n"
      << "  --records FILE          append one line per served exchange (and "
         "one\n"
      << "                          'reload values=N' or 'reload failed' line per\n"
      << "                          SIGHUP) to FILE\n"
      << "  --component NAME        serve only this component (repeatable); "
         "others get\n"
      << "                          the failure code 2. Default: any "
         "component\n"
      << "\n"
      << "Fault modes (LIST: comma-separated config, store, virstat, "
         "virstatex,\n"
      << "globalstat, or all):\n"
      << "  --refuse LIST           answer negatively (code 2, or reply 0)\n"
      << "  --drop LIST             read the request, close without answering\n"
      << "  --hang LIST             read the request, never answer (until "
         "stopped)\n"
      << "  --delay MS              wait MS milliseconds before answering\n"
      << "  --delay-on LIST         protocols that --delay applies to (default "
         "all)\n"
      << "\n"
      << "Other:\n"
      << "  --exchange-timeout SEC  time allowed for one exchange (default "
         "60)\n"
      << "  --log-file PATH         write the agent's and the \"ipc\" log "
         "lines to PATH\n"
      << "  --log-level LEVEL       quiet, error, alert, info or debug "
         "(default info)\n"
      << "  --help                  show this text\n"
      << "\n"
      << "Standard output: 'tcp-port N' once the TCP listener is bound, then "
         "'ready'\n"
      << "when clients may connect. SIGHUP re-reads the configuration file;\n"
      << "SIGINT and SIGTERM stop the agent (exit status 0).\n";
  return text.str();
}

bool ParseAgentOptions(int argc, char** argv, AgentOptions* options,
                       std::string* error) {
  bool delay_on_given = false;
  // Resetting optind lets the parser run again in the same process, for example when tests call it
  // several times. opterr = 0 stops getopt_long from printing its own messages, because every
  // error goes back through error.
  optind = 1;
  opterr = 0;
  int code;
  // Repeatable options accumulate: each --component adds a name, and two --refuse lists are
  // merged. A repeated --unix, --tcp or --config keeps the last value.
  while ((code = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1) {
    switch (code) {
      case kOptUnix:
        options->unix_path = optarg;
        break;
      case kOptTcp:
        // Port 0 passes the range check and later asks for a free port. -1 cannot be given here,
        // because it is the "no TCP listener" default.
        if (!ParseNumber(optarg, 0, 65535, &options->tcp_port)) {
          *error = std::string("bad --tcp port '") + optarg + "'";
          return false;
        }
        break;
      case kOptTcpHost:
        options->tcp_host = optarg;
        break;
      case kOptConfig:
        options->config_path = optarg;
        break;
      case kOptRecords:
        options->records_path = optarg;
        break;
      case kOptComponent:
        options->faults.components.insert(optarg);
        break;
      case kOptRefuse:
        if (!ParseProtocolList(optarg, &options->faults.refuse, error))
          return false;
        break;
      case kOptDrop:
        if (!ParseProtocolList(optarg, &options->faults.drop, error))
          return false;
        break;
      case kOptHang:
        if (!ParseProtocolList(optarg, &options->faults.hang, error))
          return false;
        break;
      case kOptDelay:
        if (!ParseNumber(optarg, 0, INT_MAX, &options->faults.delay_ms)) {
          *error = std::string("bad --delay '") + optarg + "'";
          return false;
        }
        break;
      case kOptDelayOn:
        delay_on_given = true;
        if (!ParseProtocolList(optarg, &options->faults.delay, error))
          return false;
        break;
      case kOptExchangeTimeout:
        if (!ParseNumber(optarg, 1, 14400, &options->exchange_timeout_s)) {
          *error = std::string("bad --exchange-timeout '") + optarg + "'";
          return false;
        }
        break;
      case kOptLogFile:
        options->log_path = optarg;
        break;
      case kOptLogLevel:
        options->log_level = optarg;
        break;
      // --help returns at once, before the listener check, so "--help" alone succeeds and any
      // options after it are not parsed.
      case kOptHelp:
      case 'h':
        options->help = true;
        return true;
      // Covers the '?' getopt_long returns for an unknown option or for an option whose argument
      // is missing.
      default:
        *error = "unknown or incomplete option '" +
                 std::string(argv[optind - 1]) + "'";
        return false;
    }
  }
  // Any plain argument left after the options, such as a stray file name, is rejected.
  if (optind < argc) {
    *error = std::string("unexpected argument '") + argv[optind] + "'";
    return false;
  }
  // At least one listener is required. tcp_port keeps its default of -1 unless --tcp was given.
  if (options->unix_path.empty() && options->tcp_port < 0) {
    *error = "no listener: give --unix PATH and/or --tcp PORT";
    return false;
  }
  // Without --delay-on, a positive delay applies to every protocol. "all" cannot fail, so no error
  // string is passed. --delay-on with a zero delay fills the set but has no effect, because the
  // service also requires delay_ms above zero.
  if (options->faults.delay_ms > 0 && !delay_on_given) {
    ParseProtocolList("all", &options->faults.delay, nullptr);
  }
  return true;
}

}  // namespace agent
}  // namespace quvex
