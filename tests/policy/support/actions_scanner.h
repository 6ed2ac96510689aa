// Finished scans for the action tests, made by the stand-in quvexd: a rule
// per scripted verdict (result code, virus names, report lines, cured body),
// chosen by a marker in the scanned contents, so that the actions read their
// facts from a real scan reply.
//
// Header-only: the stand-in's path is known to the test programs only.
//
// Thread-safety: driven by the test's thread.
#ifndef QUVEX_TESTS_POLICY_SUPPORT_ACTIONS_SCANNER_H_
#define QUVEX_TESTS_POLICY_SUPPORT_ACTIONS_SCANNER_H_

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/qx_time.h"
#include "ipc/protocols/scan_proto.h"
#include "ipc/sessions/qx_client_session.h"
#include "protocols/support/connections.h"
#include "protocols/support/scan_test_support.h"
#include "protocols/support/standin_process.h"

namespace quvex {
namespace test_support {

// A value written for the stand-in's rule syntax: every byte escaped, so any
// bytes (blanks, quotes, line ends) arrive unchanged.
inline std::string RuleValue(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    char escaped[8];
    snprintf(escaped, sizeof(escaped), "\\x%02x", c);
    out += escaped;
  }
  return out;
}

class ActionsScanner {
 public:
  // Each rule: a marker, then key=value items (see the stand-in's
  // standin_verdict.h); values built with RuleValue.
  explicit ActionsScanner(const std::vector<std::string>& rules)
      : m_standin(StandinConfig(rules)) {
    m_cure.cure = true;
  }

  // The contents sent as a body, as the worker's cure scan sends them;
  // cure asks the scanner to cure. The scan carries the contents.
  std::unique_ptr<ipc::ScanProto> ScanBody(const std::string& contents,
                                           bool cure) {
    std::unique_ptr<ipc::ScanProto> proto(
        new ipc::ScanProto(cure ? &m_cure : &m_plain, kSystemScanOptions));
    proto->SetBody(contents.data(), static_cast<int>(contents.size()));
    Run(*proto, true);
    return proto;
  }
  // Only the path sent over the UNIX-domain socket; the stand-in reads the
  // file itself.
  std::unique_ptr<ipc::ScanProto> ScanPath(const std::string& path) {
    std::unique_ptr<ipc::ScanProto> proto(
        new ipc::ScanProto(&m_plain, kSystemScanOptions));
    proto->SetFilename(path.c_str());
    Run(*proto, false);
    return proto;
  }
  // A scan that was never sent (result code 0, no names), as the worker
  // hands to the ProcessingError action.
  std::unique_ptr<ipc::ScanProto> Unsent() {
    return std::unique_ptr<ipc::ScanProto>(
        new ipc::ScanProto(&m_plain, kSystemScanOptions));
  }

 private:
  static StandinProcess::Config StandinConfig(
      const std::vector<std::string>& rules) {
    StandinProcess::Config config;
    config.requestLog = false;
    config.rules = rules;
    return config;
  }

  void Run(ipc::ScanProto& proto, bool tcp) {
    std::shared_ptr<ipc::QxClientSession>& session = tcp ? m_tcp : m_unix;
    if (!session) {
      session = OpenSession(tcp ? m_standin.TcpSpec() : m_standin.UnixSpec());
    }
    const base::QxDeadline deadline(
        base::QxTimeout(20, base::QxTimeout::Seconds));
    if (!session->Execute(&proto, deadline)) {
      throw std::runtime_error("the stand-in scan failed");
    }
  }

  StandinProcess m_standin;
  TestScanConf m_plain;
  TestScanConf m_cure;
  std::shared_ptr<ipc::QxClientSession> m_unix;
  std::shared_ptr<ipc::QxClientSession> m_tcp;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_POLICY_SUPPORT_ACTIONS_SCANNER_H_
