// Test fixtures for the daemon's configuration: a scratch tree that a
// configuration can validate against, and the stand-in agent serving a
// configuration that a ConfHolder is loaded from, the way both programs load
// it (kind 108, component "quvex-nss").
//
//   PolicyTree      base/, nss/, quarantine/ and templates/email.templ under
//                   a scratch directory, and the four key lines naming them
//   PolicyAgent     agent-standin serving a configuration text; Serve
//                   replaces the text for the next load
//   PolicyConf      a PolicyTree, a PolicyAgent serving the tree's lines plus
//                   the test's own, a ConfHolder and the ConfLoader that
//                   loads it; every Load after the first is a reload
//   LoadPolicyConf  one start-up load of any holder from any agent address,
//                   through a loader of its own (for many holders served by
//                   one agent)
//
//   PolicyConf conf("Actions/Infected=remove\nNSS/ProtectedVolumes=VOL1\n");
//   ASSERT_TRUE(conf.Load());
//   conf.Holder().m_quarantine_path   // conf.Tree().QuarantineDir() + "/"
//
// The configuration text has one "Section/Key=value" line per key; a key
// given twice keeps the later value, so a test's line overrides the tree's.
// A daemon or tool started as a process can be pointed at the same agent
// with PolicyAgent::Address().
//
// Validation configures the main log from the Logging keys (syslog output,
// level Debug unless the text says otherwise); tests that read log lines
// install a SyslogCapture.
//
// Thread-safety: driven by the test's thread.
#ifndef QUVEX_TESTS_POLICY_SUPPORT_POLICY_CONF_H_
#define QUVEX_TESTS_POLICY_SUPPORT_POLICY_CONF_H_

#include <memory>
#include <string>

#include "base/support/log_capture.h"
#include "framework/conf_loader.h"
#include "nss/policy/conf_holder.h"
#include "protocols/support/agent_standin_process.h"

namespace quvex {
namespace test_support {

// The notification template PolicyTree writes unless told otherwise.
constexpr const char kPolicyMailTemplate[] =
    "Subject: $EVENT$ in $FILE$\n\n$VIRUSES$\n";

class PolicyTree {
 public:
  // Creates the four directories and templates/email.templ with
  // `mail_template`.
  explicit PolicyTree(const std::string& mail_template = kPolicyMailTemplate);

  PolicyTree(const PolicyTree&) = delete;
  PolicyTree& operator=(const PolicyTree&) = delete;

  // Paths without a trailing '/'.
  const std::string& Root() const { return m_root.Path(); }
  std::string BaseDir() const { return m_root / "base"; }
  std::string MountDir() const { return m_root / "nss"; }
  std::string QuarantineDir() const { return m_root / "quarantine"; }
  std::string TemplatesDir() const { return m_root / "templates"; }
  std::string MailTemplatePath() const {
    return TemplatesDir() + "/email.templ";
  }

  // General/BaseDir, NSS/NSSVolumesMountDir, Quarantine/Path and
  // Notifications/Templates naming the directories above, one line each.
  std::string ConfigLines() const;

 private:
  ScratchDir m_root;
};

class PolicyAgent {
 public:
#ifdef QX_TEST_BINARY_DIR
  explicit PolicyAgent(const std::string& config_text)
      : PolicyAgent(AgentStandinBinary(), config_text) {}
#endif
  PolicyAgent(const std::string& agent_binary, const std::string& config_text);

  // "local:" + the agent's socket.
  std::string Address() const;
  // Rewrites the configuration file and has the agent read it again; fails
  // the test when the agent does not confirm within its patience.
  void Serve(const std::string& config_text);
  AgentStandinProcess& Process() { return m_process; }

 private:
  AgentStandinProcess m_process;
  int m_reloads = 0;
};

// One start-up load of `holder` from the agent at `address` through a new
// ConfLoader that is destroyed afterwards: Load's result; what Validate
// throws passes.
bool LoadPolicyConf(nss::ConfHolder& holder, const std::string& address);

class PolicyConf {
 public:
#ifdef QX_TEST_BINARY_DIR
  explicit PolicyConf(const std::string& config_lines = "")
      : PolicyConf(AgentStandinBinary(), config_lines) {}
#endif
  PolicyConf(const std::string& agent_binary, const std::string& config_lines);
  ~PolicyConf();

  PolicyConf(const PolicyConf&) = delete;
  PolicyConf& operator=(const PolicyConf&) = delete;

  // One ConfLoader::Load into Holder(): the first as the start-up load
  // (kind 108, component "quvex-nss", this process's id, the agent's address,
  // one connection), later ones as reloads (every argument left to the
  // loader's memory). Returns Load's result; what Validate throws passes.
  bool Load();
  // Serves the tree's lines followed by `config_lines` from now on.
  void Serve(const std::string& config_lines);

  nss::ConfHolder& Holder() { return m_holder; }
  const PolicyTree& Tree() const { return m_tree; }
  PolicyAgent& Agent() { return m_agent; }
  ConfLoader& Loader() { return *m_loader; }

 private:
  PolicyTree m_tree;
  PolicyAgent m_agent;
  nss::ConfHolder m_holder;
  std::unique_ptr<ConfLoader> m_loader;  // refers to m_holder
  bool m_loaded_once = false;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_POLICY_SUPPORT_POLICY_CONF_H_
