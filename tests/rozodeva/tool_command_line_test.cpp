// The tool's command line and start-up, run as a process against the
// stand-in agent serving a configuration with an empty quarantine store.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "policy/support/policy_conf.h"
#include "protocols/support/agent_standin_process.h"
#include "rozodeva/support/tool_process.h"

namespace quvex {
namespace test_support {
namespace {

// The store the tool uses when it has no configuration.
const char kBuiltInStore[] = "/var/quvex/infected/nss";
const char kNoStore[] =
    "Processing error: can`t read quarantine directory \"/var/quvex/infected/nss\" "
    "(Quarantine/Path): No such file or directory\n";

class ToolCommandLineTest : public ::testing::Test {
 protected:
  ToolCommandLineTest() : m_agent(m_tree.ConfigLines()) {
    WriteWholeFile(RegularFile(), "not a directory");
  }

  std::string RegularFile() const { return m_tree.Root() + "/plain"; }
  std::string Missing() const { return m_tree.Root() + "/missing"; }

  // Replaces the placeholders {agent}, {file}, {missing} and {tool}.
  std::string Fill(std::string text) const {
    const std::vector<std::pair<std::string, std::string>> values = {
        {"{agent}", m_agent.Address()},
        {"{file}", RegularFile()},
        {"{missing}", Missing()},
        {"{tool}", ToolBinary()}};
    for (const auto& value : values) {
      for (size_t at; (at = text.find(value.first)) != std::string::npos;) {
        text.replace(at, value.first.size(), value.second);
      }
    }
    return text;
  }

  PolicyTree m_tree;
  PolicyAgent m_agent;
};

TEST_F(ToolCommandLineTest, AnswersEveryCommandLineWithItsOutputAndStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string ok_agent = "--agent={agent}";
  const Case cases[] = {
      {{"--version"}, 0, "quvex-nss-rozodeva - version 6.0.2.2\n", ""},
      {{"-v", "--answer=maybe"}, 0, "quvex-nss-rozodeva - version 6.0.2.2\n", ""},
      {{ok_agent}, 0, "", ""},
      {{ok_agent, "--answer=YES"}, 0, "", ""},
      {{ok_agent, "--answer=No"}, 0, "", ""},
      {{ok_agent, "--answer=y"}, 1, "",
       "options parser error: wrong answer argument 'y': wait 'yes' or 'no\n"},
      {{ok_agent, "--restore-dir={file}"}, 1, "",
       "options parser error: wrong restore-dir. '{file}' is not a directory\n"},
      {{ok_agent, "--restore-dir", "{missing}"}, 1, "",
       "options parser error: wrong restore-dir. '{missing}' is not a directory\n"},
      {{ok_agent, "--bogus"}, 1, "",
       "options parser error: unrecognised option '--bogus'\n"},
      {{ok_agent, "--answer=yes", "--answer=no"}, 1, "",
       "options parser error: option '--answer' cannot be specified more than once\n"},
      {{ok_agent, "--timeout=soon"}, 1, "",
       "options parser error: the argument ('soon') for option '--timeout' is invalid\n"},
      // A text holding the option library's own placeholder.
      {{ok_agent, "--timeout=%value%"}, 1, "",
       "options parser error: the argument ('%value%') for option '--timeout' is "
       "invalid\n"},
      {{ok_agent, "--rest=x"}, 1, "",
       "options parser error: option '--rest=x' is ambiguous and matches "
       "'--restore', and '--restore-dir'\n"},
      {{ok_agent, "-l", "loud"}, 1, "",
       "options parser error: Error in level value loud. Use Quiet | Error | "
       "Alert | Info | Debug\n"},
      {{ok_agent, "--ipc-level=loud"}, 1, "",
       "options parser error: Error in level value loud. Use Quiet | Error | "
       "Alert | Info | Debug\n"},
      {{ok_agent, "positional", "arguments"}, 0, "", ""},
      {{ok_agent, "--show=("}, 1, "",
       "Processing error: Unmatched marking parenthesis ( or \\\\(.  The error "
       "occurred while parsing the regular expression: '(>>>HERE>>>'.\n"},
      // No configuration: the built-in store, which does not exist here.
      {{"--agent="}, 1, "", kNoStore},
      {{"--agent", ""}, 1, "", kNoStore},
      {{"--ag="}, 1, "", kNoStore},
      // No other option takes an empty value after "=".
      {{ok_agent, "--answer="}, 1, "",
       "options parser error: the argument for option '--answer' should follow immediately "
       "after the equal sign\n"},
      {{ok_agent, "--a="}, 1, "",
       "options parser error: the argument for option '--a' should follow immediately "
       "after the equal sign\n"},
      // An agent whose socket does not exist, not waited for.
      {{"--agent=local:{missing}"}, 1, "",
       "quvex-nss-rozodeva: no configuration from the agent at local:{missing}: its socket "
       "does not exist: the default settings are used\n" + std::string(kNoStore)},
  };
  struct stat ignored;
  const bool built_in_store_exists = ::stat(kBuiltInStore, &ignored) == 0;
  for (const Case& c : cases) {
    std::vector<std::string> args;
    std::string shown;
    for (const std::string& arg : c.args) {
      args.push_back(Fill(arg));
      shown += " " + args.back();
    }
    if (c.err.find(kNoStore) != std::string::npos && built_in_store_exists) continue;
    SCOPED_TRACE(shown);
    const ToolResult result = RunTool(ToolBinary(), args);
    EXPECT_EQ(Fill(c.out), result.out);
    EXPECT_EQ(Fill(c.err), result.err);
    EXPECT_EQ(c.status, result.status);
  }
}

TEST_F(ToolCommandLineTest, HelpShowsTheVisibleOptionsBeforeAnyCheck) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"},
        std::vector<std::string>{"-h", "--answer=maybe", "--restore-dir={missing}"}}) {
    std::vector<std::string> filled;
    for (const std::string& arg : args) filled.push_back(Fill(arg));
    const ToolResult result = RunTool(ToolBinary(), filled);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("", result.err);
    const std::string head = "Usage: " + ToolBinary() +
                             " [parameters ...]\n\nAvailable command line parameters:\n"
                             "  -h [ --help ]";
    EXPECT_EQ(head, result.out.substr(0, head.size()));
    for (const char* shown :
         {"--version", "--level", "--syslogfacility", "--ipc-level", "--log-filename",
          "--agent arg (=local:/var/quvex/ipc/.agent)", "--timeout arg (=60)",
          "receiptof", "foran", "--show", "--remove", "--restore arg",
          "--restore-dir", "--rescan", "--answer"}) {
      EXPECT_NE(std::string::npos, result.out.find(shown)) << shown;
    }
    EXPECT_EQ(std::string::npos, result.out.find("--filenames"));
    EXPECT_EQ(std::string::npos, result.out.find("Hide options"));
  }
}

// A --remove or --restore on the default store must not come as a surprise:
// a load that failed is named on standard error, whatever the commands then
// do with the settings they have, and so are the reasons of a configuration
// the tool refused (its log is syslog, which may reach nobody).
TEST_F(ToolCommandLineTest, SaysOnStandardErrorWhenTheAgentsConfigurationIsNotUsed) {
  AgentStandinProcess silent("", {"--hang", "config"});
  ASSERT_TRUE(silent.Started());
  PolicyAgent refusing(m_tree.ConfigLines() + "Bogus/Key=1\nNotifications/SendMail=perhaps\n");
  const std::string no_configuration = ": the default settings are used\n";
  const std::string refused = " the values taken from it and the default settings for the others "
                              "are used\n";
  // An agent that gives nothing is waited for one second; the others answer,
  // however slowly a loaded machine lets them. The log's level decides
  // whether the reasons are written, and so recorded.
  const struct {
    const char* name;
    std::string agent;
    std::vector<std::string> args;
    std::string head;  // what standard error begins with
  } cases[] = {
      {"an agent that does not answer", "local:" + silent.SocketPath(), {"--timeout=1"},
       "quvex-nss-rozodeva: no configuration from the agent at local:" + silent.SocketPath() +
           no_configuration},
      {"a configuration the tool refuses", refusing.Address(), {"--timeout=20"},
       "quvex-nss-rozodeva: ERROR unknown variable name Bogus/Key\n"
       "quvex-nss-rozodeva: the configuration from the agent at " + refusing.Address() +
           " was refused for the reasons above:" + refused},
      {"a configuration refused, log at alert", refusing.Address(), {"--timeout=20", "-l", "alert"},
       "quvex-nss-rozodeva: ERROR unknown variable name Bogus/Key\n"
       "quvex-nss-rozodeva: WARN Wrong value [perhaps] in bool variable Notifications/SendMail\n"
       "quvex-nss-rozodeva: the configuration from the agent at " + refusing.Address() +
           " was refused for the reasons above:" + refused},
      {"a configuration refused, log quiet", refusing.Address(), {"--timeout=20", "--level=quiet"},
       "quvex-nss-rozodeva: the configuration from the agent at " + refusing.Address() +
           " was refused (run with --level=alert for the reasons):" + refused},
      {"a good configuration", m_agent.Address(), {"--timeout=20"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--agent=" + c.agent);
    const ToolResult result = RunTool(ToolBinary(), args);
    EXPECT_EQ(c.head, result.err.substr(0, c.head.size())) << result.err;
  }
}

// The tool is run by hand: an agent whose socket is not there has not started,
// and the tool goes on at once instead of waiting out --timeout for it. One
// whose socket is there may be starting and is waited for (the case above).
TEST_F(ToolCommandLineTest, DoesNotWaitForAnAgentWhoseSocketDoesNotExist) {
  const auto start = std::chrono::steady_clock::now();
  const ToolResult result =
      RunTool(ToolBinary(), {"--agent=local:" + Missing(), "--timeout=100", "--show=."});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  EXPECT_EQ("quvex-nss-rozodeva: no configuration from the agent at local:" + Missing() +
                ": its socket does not exist: the default settings are used\n",
            result.err.substr(0, result.err.find('\n') + 1));
}

TEST_F(ToolCommandLineTest, AsksTheAgentOnceForTheDaemonsConfiguration) {
  const ToolResult result = RunTool(ToolBinary(), {"--agent=" + m_agent.Address()});
  ASSERT_EQ(0, result.status) << result.err;
  std::vector<std::string> requests;
  for (const std::string& record : m_agent.Process().Records()) {
    if (record.rfind("config ", 0) == 0) requests.push_back(record);
  }
  ASSERT_EQ(1u, requests.size());
  EXPECT_NE(std::string::npos,
            requests[0].find("config type=1 kind=108 component=\"quvex-nss\" pid="))
      << requests[0];
  EXPECT_NE(std::string::npos, requests[0].find(" code=1 ")) << requests[0];
}

}  // namespace
}  // namespace test_support
}  // namespace quvex
