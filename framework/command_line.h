// OptionsParser: the daemon's command line.
//
//   -h, --help        usage on stdout, exit 0
//   -v, --version     "<program> - version 6.0.2.2" on stdout, exit 0
//   -l, --level NAME  start-up level of the main and "ipc" logs
//   -t, --timeout S   seconds to wait for the agent (default 30, 1 with
//                     --check-only)
//   --component NAME  component name at the agent (overwrites the program
//                     name)
//   --log-name NAME   name of the main log
//   --check-only      load, validate and initialise, report, end
//   agent address     the one positional argument (default
//                     "local:/var/quvex/ipc/.agent")
//
// The constructor applies the log name and the start-up level at once (the
// "ipc" log inherits the main log's settings; "info"/"alert" without a level
// option) and ends the process itself for help and version (status 0), a
// veto of the extension (status 0, silent) and a bad command line (FATAL and
// "Couldn't parse options: " + reason on stderr, status 1).
//
// Thread-safety: constructed once, on the main thread, before other threads
// exist (it may exit the process).
#ifndef QUVEX_FRAMEWORK_COMMAND_LINE_H_
#define QUVEX_FRAMEWORK_COMMAND_LINE_H_

#include <exception>
#include <string>

#include <boost/optional.hpp>

namespace boost {
namespace program_options {
class options_description;
class positional_options_description;
class variables_map;
}  // namespace program_options
}  // namespace boost

namespace quvex {

// Set once by the run function from the check-only option, before any thread
// that reads it exists; false until then.
extern bool gCheckOnly;

// Lets a work object add options of its own. The hooks run while the parser
// builds its option groups; CheckOptions after every framework option has
// been applied (false ends the process with status 0).
class IfOptionsExtension {
 public:
  virtual ~IfOptionsExtension();
  virtual void AddVisibleOptions(
      boost::program_options::options_description& visible) = 0;
  virtual void AddHiddenOptions(
      boost::program_options::options_description& hidden) = 0;
  virtual void AddPositionalOptions(
      boost::program_options::positional_options_description& positional) = 0;
  virtual bool CheckOptions(
      const boost::program_options::variables_map& values) = 0;
};

// The text of an exception of the option library (any other exception: its
// what()), with the command-line texts in it as they were given.
// boost.program_options builds the text of its errors by replacing each
// placeholder ("%value%", "%option%", ...) with a text from the command line
// until none is left, so a command-line text holding a placeholder would be
// rewritten, or never end that loop; this hides every '%' of those texts
// from the library while it builds the message. (Only a set of texts that
// holds every byte outside printable ASCII gets its '%' signs escaped as
// "\%" instead.)
std::string OptionErrorText(std::exception& error);

class OptionsParser {
 public:
  // Returns only for a good command line without help or version. The
  // component option overwrites `program_name`. `extension` may be null.
  OptionsParser(int argc, char** argv, std::string& program_name,
                IfOptionsExtension* extension);

  OptionsParser(const OptionsParser&) = delete;
  OptionsParser& operator=(const OptionsParser&) = delete;

  // Never empty.
  const std::string& GetAgentAddress() const { return m_agent_address; }
  // Present only when the level option was given.
  const boost::optional<std::string>& GetLevel() const { return m_level; }
  int GetTimeout() const { return m_timeout; }
  bool IsCheckOnly() const { return m_check_only; }

 private:
  std::string m_agent_address;
  boost::optional<std::string> m_level;
  int m_timeout;
  bool m_check_only;
};

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_COMMAND_LINE_H_
