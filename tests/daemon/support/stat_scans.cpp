// Finished scans from the stand-in scanner.
#include "daemon/support/stat_scans.h"

#include <stdexcept>

#include "base/qx_time.h"
#include "base/qx_timeout.h"
#include "protocols/support/connections.h"

namespace quvex {
namespace test_support {

namespace {

StandinProcess::Config WithRules(const std::vector<std::string>& rules) {
  StandinProcess::Config config;
  config.tcp = false;
  config.requestLog = false;
  config.rules = rules;
  return config;
}

}  // namespace

FinishedScan::FinishedScan(const ipc::ScanConf* conf, const std::string& path)
    : m_path(path), m_scan(conf, kSystemScanOptions) {
  // The filename given to the scan points into m_path, this object's own copy of the path.
  m_scan.SetFilename(m_path.c_str());
}

StatScanner::StatScanner(const std::vector<std::string>& rules)
    : m_standin(WithRules(rules)), m_session(OpenSession(m_standin.UnixSpec())) {}

std::unique_ptr<FinishedScan> StatScanner::Scan(const std::string& contents) {
  const std::string path =
      m_standin.Dir() / ("file" + std::to_string(++m_files));
  WriteFile(path, contents);
  std::unique_ptr<FinishedScan> scan(new FinishedScan(&m_conf, path));
  // The scan gets ten seconds; if Execute returns false, the call throws with the file's path and
  // returns no scan.
  const base::QxDeadline deadline(base::QxTimeout(10, base::QxTimeout::Seconds));
  if (!m_session->Execute(&scan->Scan(), deadline)) {
    throw std::runtime_error("the stand-in scanner did not answer " + path);
  }
  return scan;
}

}  // namespace test_support
}  // namespace quvex
