#include "policy/support/policy_conf.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quvex {
namespace test_support {

namespace {

// Seconds one configuration exchange may take; generous for loaded machines,
// never waited out by a test that passes.
constexpr int kLoadTimeoutSeconds = 20;

void MakeDirectory(const std::string& path) {
  // Mode 0700. A failure is recorded with ADD_FAILURE, so the test goes on and is marked failed.
  if (::mkdir(path.c_str(), 0700) != 0) {
    ADD_FAILURE() << "cannot create " << path;
  }
}

// As both programs load: the daemon's kind under the daemon's component name,
// this process's id, one connection.
bool StartUpLoad(ConfLoader& loader, const std::string& address) {
  return loader.Load(kDaemonConfigCode, "quvex-nss", ::getpid(), address, 1,
                     nullptr, nullptr);
}

}  // namespace

bool LoadPolicyConf(nss::ConfHolder& holder, const std::string& address) {
  // The loader lives only for this call.
  ConfLoader loader(&holder, kLoadTimeoutSeconds);
  return StartUpLoad(loader, address);
}

PolicyTree::PolicyTree(const std::string& mail_template) {
  // The templates directory is created before the template file is written into it.
  for (const std::string& dir :
       {BaseDir(), MountDir(), QuarantineDir(), TemplatesDir()}) {
    MakeDirectory(dir);
  }
  WriteWholeFile(MailTemplatePath(), mail_template);
}

std::string PolicyTree::ConfigLines() const {
  return "General/BaseDir=" + BaseDir() + "\n" +
         "NSS/NSSVolumesMountDir=" + MountDir() + "\n" +
         "Quarantine/Path=" + QuarantineDir() + "\n" +
         "Notifications/Templates=" + TemplatesDir() + "\n";
}

PolicyAgent::PolicyAgent(const std::string& agent_binary,
                         const std::string& config_text)
    : m_process(agent_binary, config_text, {}) {}

std::string PolicyAgent::Address() const {
  return "local:" + m_process.SocketPath();
}

void PolicyAgent::Serve(const std::string& config_text) {
  WriteWholeFile(m_process.ConfigPath(), config_text);
  m_process.Signal(SIGHUP);
  // The agent writes one "reload values=" line per re-read: wait for ours.
  ++m_reloads;
  const auto count_reloads = [this] {
    int reloads = 0;
    for (const std::string& line : m_process.Records()) {
      if (line.rfind("reload values=", 0) == 0) ++reloads;
    }
    return reloads;
  };
  const auto give_up =
      std::chrono::steady_clock::now() + ChildProcess::kPatience;
  // Polls every 10 ms until the count is reached or ChildProcess::kPatience passes. The EXPECT
  // below fails the test without stopping it.
  while (count_reloads() < m_reloads &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(count_reloads(), m_reloads) << "the agent did not re-read its file";
}

// m_tree is declared before m_agent and m_holder before m_loader, so the tree's lines and the
// holder exist when those are built.
PolicyConf::PolicyConf(const std::string& agent_binary,
                       const std::string& config_lines)
    : m_agent(agent_binary, m_tree.ConfigLines() + config_lines),
      m_loader(new ConfLoader(&m_holder, kLoadTimeoutSeconds)) {}

PolicyConf::~PolicyConf() = default;

bool PolicyConf::Load() {
  if (m_loaded_once) return m_loader->Load(0, "", 0, "", 0, nullptr, nullptr);
  // The flag is set before the first load runs, so even a failed first load makes every later call
  // a reload.
  m_loaded_once = true;
  return StartUpLoad(*m_loader, m_agent.Address());
}

void PolicyConf::Serve(const std::string& config_lines) {
  m_agent.Serve(m_tree.ConfigLines() + config_lines);
}

}  // namespace test_support
}  // namespace quvex
