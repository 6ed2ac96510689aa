// The tool's option groups, their parse and the checks that follow it.
#include "nss/rozodeva/tool_options.h"

#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>

#include "framework/conf_loader.h"

namespace quvex {
namespace nss {

namespace po = boost::program_options;

namespace {

const char kVisibleCaption[] = "Available command line parameters";

// The visible group, its typed options storing into `options`.
void AddVisibleOptions(po::options_description& visible,
                       ToolOptions& options) {
  visible.add_options()
      ("help,h", "view help")
      ("version,v", "view information on current program version")
      ("level,l", po::value<std::string>(&options.level)->default_value("error"),
       "log verbosity level used for logging of startup process. Possible "
       "values: quiet, error, alert, info, debug")
      ("syslogfacility",
       po::value<std::string>(&options.syslogfacility)->default_value("mail"),
       "syslog facility")
      ("ipc-level,i",
       po::value<std::string>(&options.ipc_level)->default_value("error"),
       "IPC log verbosity level. Possible values: quiet, error, alert, info, "
       "debug")
      ("log-filename",
       po::value<std::string>(&options.log_filename)->default_value("syslog"),
       "name of the log file or syslog value, if logging is performed by "
       "syslogd system utility")
      ("agent",
       po::value<std::string>(&options.agent)
           ->default_value(kDefaultAgentAddress),
       "use address of the Quvex Control Agent to receive configuration.")
      // "receiptof" and "foran" are the tool's own words.
      ("timeout", po::value<int>(&options.timeout)->default_value(60),
       "maximum period of time to wait for a receiptof configuration "
       "information from the Quvex Control Agent and foran answer from quvexd "
       "daemon")
      ("show", po::value<std::vector<std::string>>(&options.show),
       "output general information on quarantined files. Parameter value is a "
       "regular expression that will be looked up as a substring in filenames")
      ("remove", po::value<std::vector<std::string>>(&options.remove),
       "delete from quarantine all files, which names contain regular "
       "expression, specified as an argument of this command line parameter")
      ("restore", po::value<std::vector<std::string>>(&options.restore),
       "restore from quarantine the file, which name contains regular "
       "expression, specified as an argument of this command line parameter.")
      ("restore-dir", po::value<std::string>(&options.restore_dir),
       "restore files to the specified directory. If the directory is not "
       "specified, then files are restored to their original paths")
      ("rescan", po::value<std::vector<std::string>>(&options.rescan),
       "send to the quvexd for scan all files, which names contain regular "
       "expression, specified as an argument of this command line parameter")
      ("answer", po::value<std::string>(&options.answer),
       "specify an answer to be automatically entered in reply to the "
       "replacement request when some file is going to be overwritten with "
       "restored file from quarantine");
}

// True when `name` (a long option without its "--") is the agent option,
// written whole or abbreviated as the parser would take it.
bool IsAgentOption(const std::string& name, const po::options_description& all) {
  try {
    const po::option_description* option = all.find_nothrow(name, true);
    return option != nullptr && option->long_name() == "agent";
  } catch (const po::ambiguous_option&) {
    return false;  // the parse itself reports it
  }
}

// The arguments after the program name. The option library refuses a long
// option with nothing after its "=", which keeps a pattern option such as
// "--remove=$NAME" with an empty NAME from matching every quarantined file.
// The agent is the one exception: an empty address is what turns the agent
// request off, so "--agent=" is handed over as "--agent" "", a form the
// library takes. Arguments after "--" are values, left alone.
std::vector<std::string> ArgumentsOf(int argc, char** argv,
                                     const po::options_description& all) {
  std::vector<std::string> arguments;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    options_end = options_end || argument == "--";
    const std::string name = argument.size() > 3 ? argument.substr(2, argument.size() - 3) : "";
    if (!options_end && !name.empty() && argument.compare(0, 2, "--") == 0 &&
        argument.find('=') == argument.size() - 1 && IsAgentOption(name, all)) {
      arguments.push_back(argument.substr(0, argument.size() - 1));
      arguments.push_back("");
    } else {
      arguments.push_back(argument);
    }
  }
  return arguments;
}

}  // namespace

void ParseToolCommandLine(int argc, char** argv, ToolOptions& options) {
  po::options_description visible(kVisibleCaption);
  AddVisibleOptions(visible, options);
  po::options_description hidden("Hide options");
  hidden.add_options()(
      "filenames", po::value<std::vector<std::string>>(&options.filenames));
  po::options_description all("All options");
  all.add(visible).add(hidden);
  po::positional_options_description positional;
  positional.add("filenames", -1);

  po::variables_map values;
  po::store(po::command_line_parser(ArgumentsOf(argc, argv, all))
                .options(all)
                .positional(positional)
                .run(),
            values);
  po::notify(values);
  options.help = values.count("help") != 0;
  options.version = values.count("version") != 0;
}

void PrintToolHelp(std::ostream& out, const std::string& program) {
  ToolOptions unused;
  po::options_description visible(kVisibleCaption);
  AddVisibleOptions(visible, unused);
  out << "Usage: " << program << " [parameters ...]\n\n" << visible;
}

void CheckToolOptions(const ToolOptions& options) {
  const std::string& answer = options.answer;
  if (!answer.empty() && !boost::algorithm::iequals(answer, "yes") &&
      !boost::algorithm::iequals(answer, "no")) {
    throw std::invalid_argument("wrong answer argument '" + answer +
                                "': wait 'yes' or 'no");
  }
  const std::string& dir = options.restore_dir;
  boost::system::error_code ignored;  // any failure means "not a directory"
  if (!dir.empty() && !boost::filesystem::is_directory(dir, ignored)) {
    throw std::invalid_argument("wrong restore-dir. '" + dir +
                                "' is not a directory");
  }
}

}  // namespace nss
}  // namespace quvex
