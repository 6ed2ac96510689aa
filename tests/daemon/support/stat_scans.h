// Finished scans for the statistics tests: files scanned for real by the
// stand-in scanner, whose rules decide the result code, the extended codes
// and the short virus list that QxStat reads.
//
// Header-only, as the stand-in scanner's helper it builds on: only the test
// programs know where the stand-in was built.
//
// Thread-safety: a StatScanner is used by one thread; a finished scan may be
// read by several threads at once.
#ifndef QUVEX_TESTS_DAEMON_SUPPORT_STAT_SCANS_H_
#define QUVEX_TESTS_DAEMON_SUPPORT_STAT_SCANS_H_

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/qx_time.h"
#include "base/qx_timeout.h"
#include "ipc/protocols/scan_proto.h"
#include "ipc/sessions/qx_client_session.h"
#include "protocols/support/connections.h"
#include "protocols/support/scan_test_support.h"
#include "protocols/support/standin_process.h"

namespace quvex {
namespace test_support {

// One scan that has run: the file's path and the protocol object holding the
// reply.
class FinishedScan {
 public:
  FinishedScan(const ipc::ScanConf* conf, const std::string& path)
      : m_path(path), m_scan(conf, kSystemScanOptions) {
    m_scan.SetFilename(m_path.c_str());
  }
  ipc::ScanProto& Scan() { return m_scan; }
  const std::string& Path() const { return m_path; }

 private:
  const std::string m_path;  // the scan refers to its characters
  ipc::ScanProto m_scan;
};

// The stand-in scanner with the given rules (see the stand-in's rule syntax)
// and a session to it; Scan writes `contents` into a new file of its
// directory and scans it by name.
class StatScanner {
 public:
  explicit StatScanner(const std::vector<std::string>& rules)
      : m_standin(WithRules(rules)),
        m_session(OpenSession(m_standin.UnixSpec())) {}

  std::unique_ptr<FinishedScan> Scan(const std::string& contents) {
    const std::string path =
        m_standin.Dir() / ("file" + std::to_string(++m_files));
    WriteFile(path, contents);
    std::unique_ptr<FinishedScan> scan(new FinishedScan(&m_conf, path));
    const base::QxDeadline deadline(
        base::QxTimeout(10, base::QxTimeout::Seconds));
    if (!m_session->Execute(&scan->Scan(), deadline)) {
      throw std::runtime_error("the stand-in scanner did not answer " + path);
    }
    return scan;
  }

 private:
  static StandinProcess::Config WithRules(
      const std::vector<std::string>& rules) {
    StandinProcess::Config config;
    config.tcp = false;
    config.requestLog = false;
    config.rules = rules;
    return config;
  }

  StandinProcess m_standin;
  std::shared_ptr<ipc::QxClientSession> m_session;
  TestScanConf m_conf;
  int m_files = 0;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_DAEMON_SUPPORT_STAT_SCANS_H_
