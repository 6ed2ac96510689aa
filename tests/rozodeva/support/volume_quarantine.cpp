/*
 * Couples a volume tree, an agent process serving a generated configuration, and the quarantine
 * tool for tests. The constructor starts the agent with FixtureLines, loads the same configuration
 * into m_conf from the agent's address, and opens a separate scan session on put_scanner. Put
 * writes a file on VOL1, scans it through that session, quarantines it with the scan's result and
 * removes the original; PutRecord writes a data and info pair directly. Run, RunWithOutputTo and
 * Start run the tool with --agent in front of the test's arguments, and Names and ShowLine inspect
 * the store.
 */
#include "rozodeva/support/volume_quarantine.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "base/qx_time.h"
#include "base/qx_timeout.h"
#include "base/support/log_capture.h"
#include "ipc/protocols/scan_proto.h"
#include "ipc/sessions/qx_client_session.h"
#include "nss/policy/check_request.h"
#include "nss/policy/quarantine.h"
#include "protocols/support/connections.h"
#include "protocols/support/scan_test_support.h"

namespace quvex {
namespace test_support {

namespace {

// Seconds one scan of a put may take; never waited out by a passing test.
constexpr int kPutScanSeconds = 20;

}  // namespace

const char kEicar[] =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// FixtureLines, called while m_agent is built, reads m_nss and m_rescan_scanner, so those members
// must be initialised before m_agent.
VolumeQuarantine::VolumeQuarantine(const std::string& agent_binary,
                                   const std::string& tool_binary,
                                   const NssStandin& nss,
                                   const std::string& rescan_scanner,
                                   const std::string& put_scanner)
    : m_nss(nss),
      m_tool_binary(tool_binary),
      m_rescan_scanner(rescan_scanner),
      m_agent(agent_binary, FixtureLines()) {
  // Without the loaded configuration the put scans and quarantine calls below have nothing to work
  // with, so construction fails.
  if (!LoadPolicyConf(m_conf, m_agent.Address())) {
    throw std::runtime_error("the fixture's configuration does not load");
  }
  // Put scans go to put_scanner, while the configuration points the agent at rescan_scanner.
  m_put_session = OpenSession(put_scanner);
}

VolumeQuarantine::~VolumeQuarantine() = default;

std::string VolumeQuarantine::FixtureLines() const {
  // Every fixture line ends in a newline, so the lines a test passes to Serve start on a fresh
  // line.
  return m_tree.ConfigLines() + "NSS/NSSVolumesMountDir=" + m_nss.VolumesDir() + "\n" +
         "DaemonCommunication/Address=" + m_rescan_scanner + "\n" +
         "Logging/FileName=" + LogPath() + "\n";
}

void VolumeQuarantine::Serve(const std::string& config_lines) {
  m_agent.Serve(FixtureLines() + config_lines);
}

std::string VolumeQuarantine::Put(const std::string& relative,
                                  const std::string& contents) {
  const std::string path = OnVolume(relative);
  // A nested relative path such as "a/b/x" first creates VOL1/a/b.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteWholeFile(path, contents);
  ipc::ScanProto scan(&m_conf, kSystemScanOptions);
  scan.SetFilename(path.c_str());
  const base::QxTimeout patience(kPutScanSeconds, base::QxTimeout::Seconds);
  if (!m_put_session->Execute(&scan, base::QxDeadline(patience))) {
    throw std::runtime_error("the put scan of " + path + " failed");
  }
  // The request carries the path, the written size and an empty third argument; PutToQuarantine
  // fills its m_quarantine_path.
  nss::request_t request(new nss::CheckRequest(path, contents.size(), ""),
                         nss::CheckRequest::deleter());
  nss::PutToQuarantine(request, scan, m_conf);
  // Only the quarantined copy is left on the volume; a failed unlink throws.
  if (::unlink(path.c_str()) != 0) {
    throw std::runtime_error("cannot remove the original " + path);
  }
  return request->m_quarantine_path;
}

std::string VolumeQuarantine::PutRecord(const std::string& name,
                                        const nss::QuarantineInfo& info,
                                        const std::string& data) {
  // Plain concatenation, so any separator must come from StoreDir's value.
  const std::string path = StoreDir() + name;
  WriteWholeFile(path, data);
  // The info record sits beside the data under the data path plus "-info".
  WriteWholeFile(path + "-info", nss::SaveQuarantineRecord(info));
  return path;
}

void VolumeQuarantine::Discard(const std::string& data_path) const {
  nss::RemoveFromQuarantine(data_path);
}

std::vector<std::string> VolumeQuarantine::ToolArgs(
    const std::vector<std::string>& args) const {
  // For example, args {"x"} become {"--agent=ADDR", "x"}, with ADDR the agent's address.
  std::vector<std::string> all{"--agent=" + m_agent.Address()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

ToolResult VolumeQuarantine::Run(const std::vector<std::string>& args,
                                 const std::string& input) const {
  return RunTool(m_tool_binary, ToolArgs(args), input);
}

ToolResult VolumeQuarantine::RunWithOutputTo(const std::string& output,
                                             const std::vector<std::string>& args) const {
  // Here sh is $0 and output is $1; after shift, "$@" is the tool and its arguments, exec'd with
  // standard output redirected to the file, so the result's out stays empty while err is still
  // captured.
  std::vector<std::string> shell{"-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", output,
                                 m_tool_binary};
  const std::vector<std::string> tool_args = ToolArgs(args);
  shell.insert(shell.end(), tool_args.begin(), tool_args.end());
  return RunTool("/bin/sh", shell);
}

std::unique_ptr<ToolProcess> VolumeQuarantine::Start(
    const std::vector<std::string>& args) const {
  // The caller owns the process and drives it through WaitForOutputEnding, Write and Finish.
  return std::unique_ptr<ToolProcess>(new ToolProcess(m_tool_binary, ToolArgs(args)));
}

std::string VolumeQuarantine::OnVolume(const std::string& relative) const {
  return m_nss.VolumePath("VOL1") + "/" + relative;
}

std::vector<std::string> VolumeQuarantine::Names() const {
  std::vector<std::string> names;
  // The listing includes the "-info" files, and directory order is unspecified, hence the sort.
  for (const auto& entry : std::filesystem::directory_iterator(StoreDir())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string VolumeQuarantine::ShowLine(const std::string& data_path) const {
  std::ostringstream line;
  line << std::filesystem::path(data_path).filename().string() << ": ";
  nss::PrintQuarantineInfo(line, data_path);
  return line.str();
}

}  // namespace test_support
}  // namespace quvex
