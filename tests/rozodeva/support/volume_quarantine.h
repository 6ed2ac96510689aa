// VolumeQuarantine: what the quarantine tool works on in a test, made of the
// stand-ins: the NSS stand-in's volume VOL1, a quarantine store filled by the
// daemon's quarantine code from files on that volume, the stand-in agent
// serving a configuration that names both, and the stand-in quvexd that the
// configuration names for rescans (EICAR content infected, anything else
// clean).
//
//   m_store->Serve("NSS/ExcludedPaths=VOL1/safe\n");
//   const std::string entry = m_store->Put("safe/report.doc", "text");
//   ToolResult result = m_store->Run({"--restore=report"});
//
// Configuration: the PolicyTree's directories, NSS/NSSVolumesMountDir the
// stand-in's volumes directory, DaemonCommunication/Address the rescan
// scanner, the log of both processes in LogPath(), then the test's lines
// (a key given again keeps the later value).
//
// Put does what the daemon's quarantine action does: a scan of the file by a
// second stand-in quvexd that finds everything infected (started with
// kPutScannerRule), PutToQuarantine with that reply, then the removal of the
// original.
//
// ToolOnVolumeTest (defined for the test programs) mounts the NSS stand-in,
// starts both scanners and makes the VolumeQuarantine; it skips the test
// where FUSE is not available.
//
// Thread-safety: driven by the test's thread.
#ifndef QUVEX_TESTS_ROZODEVA_SUPPORT_VOLUME_QUARANTINE_H_
#define QUVEX_TESTS_ROZODEVA_SUPPORT_VOLUME_QUARANTINE_H_

#include <memory>
#include <string>
#include <vector>

#include "nss/policy/conf_holder.h"
#include "nss/policy/quarantine_info.h"
#include "policy/support/nss_standin.h"
#include "policy/support/policy_conf.h"
#include "rozodeva/support/tool_process.h"

namespace quvex {
namespace ipc {
class QxClientSession;
}  // namespace ipc

namespace test_support {

// The put scanner's rule: every file infected with one virus.
constexpr const char kPutScannerRule[] = "* code=0x20 virus=Test.Virus";
// Contents that the rescan scanner still finds infected.
extern const char kEicar[];

class VolumeQuarantine {
 public:
  // The scanners are given by their addresses: `rescan_scanner` goes into
  // the configuration, `put_scanner` scans the puts.
  VolumeQuarantine(const std::string& agent_binary, const std::string& tool_binary,
                   const NssStandin& nss, const std::string& rescan_scanner,
                   const std::string& put_scanner);
  ~VolumeQuarantine();
  VolumeQuarantine(const VolumeQuarantine&) = delete;
  VolumeQuarantine& operator=(const VolumeQuarantine&) = delete;

  // Serves the fixture's lines followed by `config_lines` from now on.
  void Serve(const std::string& config_lines);

  // Writes `contents` at OnVolume(relative) (its directories made as
  // needed) and quarantines it; returns the data file's path.
  std::string Put(const std::string& relative, const std::string& contents);
  // An entry written by hand, as a foreign program could: the data file
  // `name` with `data`, and its info file holding `info`.
  std::string PutRecord(const std::string& name, const nss::QuarantineInfo& info,
                        const std::string& data);

  // Removes an entry from the store, as the tool's remove does.
  void Discard(const std::string& data_path) const;

  // Runs the tool with --agent naming the fixture's agent, then `args`.
  ToolResult Run(const std::vector<std::string>& args, const std::string& input = "") const;
  // The same with the standard output going to the file `output` (opened
  // by a shell, as a redirection would).
  ToolResult RunWithOutputTo(const std::string& output,
                             const std::vector<std::string>& args) const;
  // The same, started only; for a test that talks to it.
  std::unique_ptr<ToolProcess> Start(const std::vector<std::string>& args) const;

  // A full path on VOL1.
  std::string OnVolume(const std::string& relative) const;
  // The store directory, ending with '/'.
  std::string StoreDir() const { return m_tree.QuarantineDir() + "/"; }
  // The names in the store, sorted.
  std::vector<std::string> Names() const;
  // "<name>: <description>" as the show command writes an entry.
  std::string ShowLine(const std::string& data_path) const;
  // A scratch directory outside the volume and the store.
  std::string Outside(const std::string& name) const { return m_tree.Root() + "/" + name; }
  std::string LogPath() const { return m_tree.Root() + "/quvex.log"; }
  // The configuration records of the agent ("config type=... component=...").
  std::vector<std::string> AgentRecords() { return m_agent.Process().Records(); }

 private:
  std::string FixtureLines() const;
  std::vector<std::string> ToolArgs(const std::vector<std::string>& args) const;

  const NssStandin& m_nss;
  const std::string m_tool_binary;
  PolicyTree m_tree;
  const std::string m_rescan_scanner;
  PolicyAgent m_agent;
  nss::ConfHolder m_conf;
  std::shared_ptr<ipc::QxClientSession> m_put_session;
};

}  // namespace test_support
}  // namespace quvex

#ifdef QX_TEST_BINARY_DIR
#include "protocols/support/standin_process.h"

namespace quvex {
namespace test_support {

class ToolOnVolumeTest : public NssStandinTest {
 protected:
  void SetUp() override {
    NssStandinTest::SetUp();
    if (IsSkipped()) return;
    m_rescan_scanner.reset(new StandinProcess(ScannerConfig({})));
    m_put_scanner.reset(new StandinProcess(ScannerConfig({kPutScannerRule})));
    m_store.reset(new VolumeQuarantine(AgentStandinBinary(), ToolBinary(), *m_nss,
                                       m_rescan_scanner->UnixSpec(),
                                       m_put_scanner->UnixSpec()));
  }
  void TearDown() override {
    m_store.reset();
    m_put_scanner.reset();
    m_rescan_scanner.reset();
    NssStandinTest::TearDown();
  }

  static StandinProcess::Config ScannerConfig(const std::vector<std::string>& rules) {
    StandinProcess::Config config;
    config.tcp = false;
    config.rules = rules;
    return config;
  }

  std::unique_ptr<StandinProcess> m_rescan_scanner;
  std::unique_ptr<StandinProcess> m_put_scanner;
  std::unique_ptr<VolumeQuarantine> m_store;
};

}  // namespace test_support
}  // namespace quvex
#endif

#endif  // QUVEX_TESTS_ROZODEVA_SUPPORT_VOLUME_QUARANTINE_H_
