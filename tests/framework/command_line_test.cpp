// The daemon's command line, run in a child process per case, since help,
// version and errors end the process: exit status, standard output and
// standard error exactly, and what the run function gets otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "framework/command_line.h"
#include "framework/process_exit.h"
#include "framework/support/conf_child_run.h"

namespace quvex {
namespace {

namespace po = boost::program_options;
using test_support::ConfChildRun;
using test_support::ReadWholeFile;
using test_support::ScratchDir;

// A work object's options: "--extra" in the visible group and as the first
// positional argument; the value "veto" makes CheckOptions refuse.
class ExtraOptions : public IfOptionsExtension {
 public:
  // Binds --extra straight to m_extra, so the value is in the field as soon as the parser stores
  // its options, before CheckOptions reads it.
  void AddVisibleOptions(po::options_description& visible) override {
    visible.add_options()("extra", po::value<std::string>(&m_extra),
                          "an extension's option");
  }
  // The extension has no hidden options, so the hidden group is left as it was.
  void AddHiddenOptions(po::options_description&) override {}
  // The first positional argument goes to --extra, which pushes the agent address to second place:
  // "first local:/tmp/agent" gives address=local:/tmp/agent.
  void AddPositionalOptions(po::positional_options_description& positional)
      override {
    positional.add("extra", 1);
  }
  // Refuses only the value "veto". The {"veto"} case expects status 0 with empty output and
  // result, so after a refusal the child ends before its fields are written.
  bool CheckOptions(const po::variables_map&) override {
    return m_extra != "veto";
  }
  // Empty until --extra is given, so an absent option passes CheckOptions.
  std::string m_extra;
};

// One command line and everything its child must leave behind.
struct Case {
  std::vector<std::string> args;  // after the program name "qx-prog"
  // Whether the parser is handed an ExtraOptions or a null extension.
  bool extension;
  // The exit status the child must end with: 1 for parse errors, 0 otherwise.
  int status;
  // What the child wrote: the exact standard output unless `out_prefix` is
  // set, and the exact standard error.
  std::string out;
  // When true, only the start of the output is compared, and the output is searched for options
  // that must or must not appear.
  bool out_prefix;
  // An empty string means the child wrote nothing at all to standard error.
  std::string err;
  // For a command line that returns: the parser's fields and the logs.
  std::string result;
};

// The opening lines shared by every help text; prefix cases compare only this part.
const char kUsageHead[] =
    "Usage: qx-prog [parameters] socket_address\n\n"
    "Available command line parameters:\n";

// The whole help: the timeout's defaults are those the parser applies.
const char kHelp[] =
    "Usage: qx-prog [parameters] socket_address\n\n"
    "Available command line parameters:\n"
    "  -h [ --help ]              view help\n"
    "  -v [ --version ]           view information on current program version\n"
    "  -l [ --level ] arg         log verbosity level used for logging of startup \n"
    "                             process. Possible values: quiet, error, alert, \n"
    "                             info, debug\n"
    "  -t [ --timeout ] arg       maximum period of time to wait for a receipt of \n"
    "                             configuration information from the Quvex Control \n"
    "                             Agent, in seconds (default 30; 1 with \n"
    "                             --check-only)\n"
    "  --component arg (=qx-prog) name for the component to be used in communication\n"
    "                             with the Quvex Control Agent when requesting \n"
    "                             configuration information\n"
    "  --log-name arg             name for the component to be used in log reports\n"
    "  --check-only               check module configuration. For proper \n"
    "                             functioning, Quvex Control Agent must be working\n";

// A function-local static, so the parent and the child build the same table and the child can find
// its case by the index passed in CASE.
const std::vector<Case>& Cases() {
  // The result strings follow Describe's format. For example, "--log-name x" without a level gives
  // main=x:0 ipc=x.ipc:0.
  static const std::vector<Case> cases = {
      {{}, false, 0, "", false, "",
       "address=local:/var/quvex/ipc/.agent level=- timeout=30 check=0 "
       "component=qx-prog main=quvex-nss:4 ipc=quvex-nss.ipc:3"},
      {{"--check-only"}, false, 0, "", false, "",
       "address=local:/var/quvex/ipc/.agent level=- timeout=1 check=1 "
       "component=qx-prog main=quvex-nss:4 ipc=quvex-nss.ipc:3"},
      {{"--check-only", "-t", "5"}, false, 0, "", false, "",
       "address=local:/var/quvex/ipc/.agent level=- timeout=5 check=1 "
       "component=qx-prog main=quvex-nss:4 ipc=quvex-nss.ipc:3"},
      {{"--timeout", "0", "inet:7000@127.0.0.1"}, false, 0, "", false, "",
       "address=inet:7000@127.0.0.1 level=- timeout=0 check=0 "
       "component=qx-prog main=quvex-nss:4 ipc=quvex-nss.ipc:3"},
      {{"-l", "DEBUG", "--component", "other", "local:/tmp/a"}, false, 0, "",
       false, "",
       "address=local:/tmp/a level=DEBUG timeout=30 check=0 "
       "component=other main=quvex-nss:5 ipc=quvex-nss.ipc:5"},
      {{"--level", "quiet", "--log-name", "x"}, false, 0, "", false, "",
       "address=local:/var/quvex/ipc/.agent level=quiet timeout=30 check=0 "
       "component=qx-prog main=x:0 ipc=x.ipc:0"},
      // Help wins over a bad level and over version; the hidden option stays
      // out of the usage.
      {{"-h", "-l", "bogus"}, false, 0, kUsageHead, true, "", ""},
      {{"--version", "--help"}, false, 0, kUsageHead, true, "", ""},
      {{"--help"}, false, 0, kHelp, false, "", ""},
      {{"-v"}, false, 0, "qx-prog - version 6.0.2.2\n", false, "", ""},
      {{"--component", "other", "-v"}, false, 0, "other - version 6.0.2.2\n",
       false, "", ""},
      {{"-l", "verbose"}, false, 1, "", false,
       "Couldn't parse options: Error in level value verbose. Use Quiet | "
       "Error | Alert | Info | Debug\n",
       ""},
      {{"local:/a", "local:/b"}, false, 1, "", false,
       "Couldn't parse options: option '--agent-serv-addr' cannot be "
       "specified more than once\n",
       ""},
      {{"-t", "soon"}, false, 1, "", false,
       "Couldn't parse options: the argument ('soon') for option '--timeout' "
       "is invalid\n",
       ""},
      {{"--bogus"}, false, 1, "", false,
       "Couldn't parse options: unrecognised option '--bogus'\n", ""},
      // The option library builds its message by replacing placeholders
      // until none is left: a text holding a placeholder, its own or
      // another's, still gets its refusal, and shows as it was given.
      {{"-t", "%value%"}, false, 1, "", false,
       "Couldn't parse options: the argument ('%value%') for option "
       "'--timeout' is invalid\n",
       ""},
      {{"-t", "50%"}, false, 1, "", false,
       "Couldn't parse options: the argument ('50%') for option '--timeout' is invalid\n",
       ""},
      {{"--x%canonical_option%"}, false, 1, "", false,
       "Couldn't parse options: unrecognised option '--x%canonical_option%'\n",
       ""},
      {{"--x%value%%prefix%", "-t", "%option%"}, false, 1, "", false,
       "Couldn't parse options: unrecognised option '--x%value%%prefix%'\n", ""},
      {{"-t", "%option%%canonical_option%"}, false, 1, "", false,
       "Couldn't parse options: the argument ('%option%%canonical_option%') for option "
       "'--timeout' is invalid\n",
       ""},
      {{"-t"}, false, 1, "", false,
       "Couldn't parse options: the required argument for option '--timeout' "
       "is missing\n",
       ""},
      // The extension's positional argument comes before the agent address.
      {{"first", "local:/tmp/agent"}, true, 0, "", false, "",
       "address=local:/tmp/agent level=- timeout=30 check=0 "
       "component=qx-prog main=quvex-nss:4 ipc=quvex-nss.ipc:3"},
      {{"veto"}, true, 0, "", false, "", ""},
  };
  return cases;
}

// Writes the parser's fields and both logs' name and level as one line to compare with
// Case::result. An unset level shows as "-", and IsCheckOnly prints as 0 or 1.
std::string Describe(const OptionsParser& parser, const std::string& program) {
  return "address=" + parser.GetAgentAddress() +
         " level=" + (parser.GetLevel() ? *parser.GetLevel() : "-") +
         " timeout=" + std::to_string(parser.GetTimeout()) +
         " check=" + std::to_string(parser.IsCheckOnly()) +
         " component=" + program + " main=" + base::Log.GetName() + ":" +
         std::to_string(base::Log.GetLevel()) + " ipc=" +
         base::IpcLog().GetName() + ":" +
         std::to_string(base::IpcLog().GetLevel());
}

// The child: standard output and error go to their own files from here on.
void ParseInChild() {
  // The case index arrives as decimal text, so stoul turns "12" into 12.
  const Case& c = Cases()[std::stoul(ConfChildRun::Arg("CASE"))];
  // Flushes both stream layers before the redirect, so nothing buffered earlier lands in this
  // case's files.
  std::cout.flush();
  std::fflush(nullptr);
  // The files are truncated; dup2 then puts them on descriptors 1 and 2, so both iostreams and
  // stdio write into them.
  const int out = ::open(ConfChildRun::Arg("OUT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(ConfChildRun::Arg("ERR").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // argv[0] is the program name the usage and error texts show; the case's arguments follow it.
  std::vector<std::string> args = {"qx-prog"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  // &arg[0] gives the writable char* that argv needs. The strings in args stay alive while the
  // parser runs.
  for (std::string& arg : args) argv.push_back(&arg[0]);
  // argv ends with a null entry, which argc leaves out, hence size() - 1 below.
  argv.push_back(nullptr);
  // The parser may rewrite program from --component: "--component other -v" prints "other -
  // version", and Describe reads it afterwards.
  std::string program = "qx-prog";
  ExtraOptions extension;
  // Parsing happens in the constructor. Help, version and errors end the process inside it, so the
  // lines below run only for command lines that return.
  OptionsParser parser(static_cast<int>(argv.size() - 1), argv.data(),
                       program, c.extension ? &extension : nullptr);
  test_support::WriteWholeFile(ConfChildRun::Arg("RESULT"),
                               Describe(parser, program));
  // Ends the child with status 0 here, so it never goes on into the parent's loop below.
  FlushAndExit(0);
}

TEST(CommandLineTest, OutputsStatusesAndFields) {
  // A child only parses its one case and exits inside ParseInChild.
  if (ConfChildRun::InChild()) ParseInChild();
  ScratchDir dir;
  for (size_t i = 0; i < Cases().size(); ++i) {
    const Case& c = Cases()[i];
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE("qx-prog" + line);
    // Empties the result before each run, so a case that ends early is compared against "" and not
    // against the previous case's fields.
    test_support::WriteWholeFile(dir / "result", "");
    // Runs this test again in a child with these arguments. The child's own test output goes to
    // "child", which is shown when the status is wrong.
    const int status = ConfChildRun::Run({{"CASE", std::to_string(i)},
                                          {"OUT", dir / "out"},
                                          {"ERR", dir / "err"},
                                          {"RESULT", dir / "result"}},
                                         dir / "child");
    // ASSERT, because the outputs of a child that ended wrongly are not worth comparing.
    ASSERT_EQ(c.status, status) << ReadWholeFile(dir / "child");
    const std::string out = ReadWholeFile(dir / "out");
    if (c.out_prefix) {
      EXPECT_EQ(c.out, out.substr(0, c.out.size()));
      // A full help must still list --check-only, even when help won over another option.
      EXPECT_NE(std::string::npos, out.find("--check-only"));
      // The hidden address option must stay out of the usage, and no version line may appear when
      // help wins over --version.
      EXPECT_EQ(std::string::npos, out.find("agent-serv-addr"));
      EXPECT_EQ(std::string::npos, out.find("version 6.0.2.2"));
    } else {
      EXPECT_EQ(c.out, out);
    }
    EXPECT_EQ(c.err, ReadWholeFile(dir / "err"));
    // Comparing the fields exactly also checks that a child that ended early wrote nothing here.
    EXPECT_EQ(c.result, ReadWholeFile(dir / "result"));
  }
}

}  // namespace
}  // namespace quvex
