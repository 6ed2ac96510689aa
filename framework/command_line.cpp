// OptionsParser: the daemon's command line, read with boost program_options.
#include "framework/command_line.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "base/qx_log.h"
#include "framework/conf_loader.h"
#include "framework/version.h"

namespace po = boost::program_options;

namespace quvex {

bool gCheckOnly = false;

namespace {

// Reaches the texts an option error substitutes into its message, and its
// message template: a member pointer named through a derived class reads the
// protected members of any such error.
class OptionErrorTexts : public po::error_with_option_name {
 public:
  static const std::map<std::string, std::string>& Of(const po::error_with_option_name& error) {
    return error.*(&OptionErrorTexts::m_substitutions);
  }
  static const std::string& TemplateOf(const po::error_with_option_name& error) {
    return error.*(&OptionErrorTexts::m_error_template);
  }
};

// A byte that occurs in none of `texts`, to stand for '%' while the library
// builds its message; 0 when every candidate occurs. Only bytes outside
// printable ASCII are taken, so none is part of the library's own words.
char StandInByte(const std::vector<std::string>& texts) {
  for (int candidate = 0x01; candidate <= 0xFF; ++candidate) {
    if (candidate >= 0x20 && candidate < 0x7F) continue;
    const char byte = static_cast<char>(candidate);
    bool used = false;
    for (const std::string& text : texts) used = used || text.find(byte) != std::string::npos;
    if (!used) return byte;
  }
  return 0;
}

}  // namespace

std::string OptionErrorText(std::exception& error) {
  auto* option_error = dynamic_cast<po::error_with_option_name*>(&error);
  if (option_error == nullptr) return error.what();
  // Copied first: set_substitute changes the map being walked.
  const std::map<std::string, std::string> texts = OptionErrorTexts::Of(*option_error);
  std::vector<std::string> seen{OptionErrorTexts::TemplateOf(*option_error)};
  bool has_percent = false;
  for (const auto& substitution : texts) {
    seen.push_back(substitution.second);
    has_percent = has_percent || substitution.second.find('%') != std::string::npos;
  }
  if (!has_percent) return error.what();
  // The library replaces each placeholder until none is left, so a text
  // holding a placeholder would be rewritten, or never end the loop. A
  // stand-in byte in place of each '%' leaves it none to find; the message
  // then gets the texts back as they were given.
  const char stand_in = StandInByte(seen);
  for (const auto& substitution : texts) {
    std::string text;
    for (const char c : substitution.second) {
      if (c != '%') {
        text += c;
      } else if (stand_in != 0) {
        text += stand_in;
      } else {
        text += "\\%";  // every byte is taken: the texts escaped, never a loop
      }
    }
    option_error->set_substitute(substitution.first, text);
  }
  std::string message = error.what();
  if (stand_in != 0) std::replace(message.begin(), message.end(), stand_in, '%');
  return message;
}

IfOptionsExtension::~IfOptionsExtension() = default;

OptionsParser::OptionsParser(int argc, char** argv, std::string& program_name,
                             IfOptionsExtension* extension)
    : m_timeout(0), m_check_only(false) {
  try {
    std::string log_name;
    po::options_description visible("Available command line parameters");
    visible.add_options()
        ("help,h", "view help")
        ("version,v", "view information on current program version")
        ("level,l", po::value<std::string>(),
         "log verbosity level used for logging of startup process. Possible "
         "values: quiet, error, alert, info, debug")
        ("timeout,t", po::value<int>(),
         "maximum period of time to wait for a receipt of configuration "
         "information from the Quvex Control Agent, in seconds (default 30; "
         "1 with --check-only)")
        ("component",
         po::value<std::string>(&program_name)->default_value(program_name),
         "name for the component to be used in communication with the Quvex "
         "Control Agent when requesting configuration information")
        ("log-name", po::value<std::string>(&log_name),
         "name for the component to be used in log reports")
        ("check-only", po::bool_switch(&m_check_only),
         "check module configuration. For proper functioning, Quvex Control "
         "Agent must be working");
    if (extension != nullptr) extension->AddVisibleOptions(visible);

    po::options_description hidden("Hide options");
    hidden.add_options()
        ("agent-serv-addr", po::value<std::string>(&m_agent_address),
         "address of agent server");
    if (extension != nullptr) extension->AddHiddenOptions(hidden);

    po::options_description all("All options");
    all.add(visible).add(hidden);
    po::positional_options_description positional;
    if (extension != nullptr) extension->AddPositionalOptions(positional);
    positional.add("agent-serv-addr", -1);

    po::variables_map values;
    po::store(po::command_line_parser(argc, argv)
                  .options(all)
                  .positional(positional)
                  .run(),
              values);
    po::notify(values);

    if (values.count("help") != 0) {
      std::cout << "Usage: " << program_name << " [parameters] socket_address"
                << "\n\n"
                << visible;
      std::cout.flush();
      std::exit(0);
    }
    if (values.count("version") != 0) {
      std::cout << program_name << " - version " << kVersion << "\n";
      std::cout.flush();
      std::exit(0);
    }

    if (!log_name.empty()) base::Log.SetName(log_name);
    if (values.count("level") == 0) {
      base::Log.SetLevelByName("info");
      base::IpcLog().Inherit(base::Log, "alert");
    } else {
      m_level = values["level"].as<std::string>();
      base::Log.SetLevelByName(*m_level);
      base::IpcLog().Inherit(base::Log, *m_level);
    }
    if (values.count("timeout") == 0) {
      m_timeout = m_check_only ? 1 : 30;
    } else {
      m_timeout = values["timeout"].as<int>();
    }
    if (m_agent_address.empty()) {
      m_agent_address = kDefaultAgentAddress;
      if (base::Log.IsDebugEnabled()) {
        const std::string line = "Agent address has been set to default: '" +
                                 m_agent_address + "'";
        base::Log.Write(base::kLogDebug, line.c_str());
      }
    }
    if (extension != nullptr && !extension->CheckOptions(values)) {
      std::exit(0);
    }
  } catch (std::exception& e) {
    const std::string line = "Couldn't parse options: " + OptionErrorText(e);
    if (base::Log.IsFatalEnabled()) {
      base::Log.Write(base::kLogFatal, line.c_str());
    }
    std::cerr << line << std::endl;
    std::exit(1);
  }
}

}  // namespace quvex
