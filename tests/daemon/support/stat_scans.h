// Finished scans for the statistics tests: files scanned for real by the
// stand-in scanner, whose rules decide the result code, the extended codes
// and the short virus list that QxStat reads.
//
// Thread-safety: a StatScanner may be shared by threads that each make their
// own scans (the session is thread-safe); a FinishedScan belongs to one
// thread.
#ifndef QUVEX_TESTS_DAEMON_SUPPORT_STAT_SCANS_H_
#define QUVEX_TESTS_DAEMON_SUPPORT_STAT_SCANS_H_

#include <memory>
#include <string>
#include <vector>

#include "ipc/protocols/scan_proto.h"
#include "ipc/sessions/qx_client_session.h"
#include "protocols/support/scan_test_support.h"
#include "protocols/support/standin_process.h"

namespace quvex {
namespace test_support {

// One scan that has run: the file's path and the protocol object holding the
// reply.
class FinishedScan {
 public:
  FinishedScan(const ipc::ScanConf* conf, const std::string& path);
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
  explicit StatScanner(const std::vector<std::string>& rules);

  std::unique_ptr<FinishedScan> Scan(const std::string& contents);

 private:
  StandinProcess m_standin;
  std::shared_ptr<ipc::QxClientSession> m_session;
  TestScanConf m_conf;
  int m_files = 0;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_DAEMON_SUPPORT_STAT_SCANS_H_
