// Test helpers of the collectors on the mounted stand-in NSS.
//
//   CollectNssTest   a mounted stand-in (volume VOL1, QX_NSS_MANAGE set) with
//                    a holder whose mount directory is the stand-in's, and a
//                    capture of the log
//   FileCalls        a volume's file handler that records every call as
//                    "<path> size=<size> modifier=<modifier>"
//   EventRequest, IdInfoRequest
//                    the request texts NSS is expected to receive, written
//                    out here on their own so that a test does not take
//                    them from the code it checks
//   Requests         the stand-in's request log as "<where> <text>" lines
//
// Thread-safety: driven by the test's thread; FileCalls may be called from
// the collector thread while the test thread reads it.
#ifndef QUVEX_TESTS_DAEMON_SUPPORT_COLLECT_NSS_H_
#define QUVEX_TESTS_DAEMON_SUPPORT_COLLECT_NSS_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/support/log_capture.h"
#include "nss/daemon/nss_volume.h"
#include "nss/policy/conf_holder.h"
#include "policy/support/nss_standin.h"

namespace quvex {
namespace test_support {

class FileCalls {
 public:
  nss::NssVolume::FileHandler Handler();
  std::vector<std::string> Calls() const;
  void Clear();

 private:
  void Add(const std::string& path, uint64_t size, const std::string& modifier);

  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

std::string FileCall(const std::string& path, uint64_t size,
                     const std::string& modifier);

// "<nssRequest><fileEventList><operation [epochNumber="epoch"]/>...".
std::string EventRequest(const std::string& operation,
                         const std::string& epoch = "");
// The modifier lookup of the file at `path`, which must need no escaping.
std::string IdInfoRequest(const std::string& path);
std::vector<std::string> Requests(const NssStandin& nss);

// The name the stand-in reports as modifier of the files this process
// writes: the user's login name.
std::string OwnModifier();

class CollectNssTest : public NssStandinTest {
 protected:
  void SetUp() override;

  std::string Vol(const std::string& name) const {
    return m_nss->VolumePath("VOL1") + "/" + name;
  }
  // "VOL1 " + EventRequest(...), as Requests lists it.
  static std::string Vol1(const std::string& operation,
                          const std::string& epoch = "") {
    return "VOL1 " + EventRequest(operation, epoch);
  }
  // "files.cmd " + the modifier lookup of the file on VOL1.
  std::string Lookup(const std::string& name) const {
    return "files.cmd " + IdInfoRequest(Vol(name));
  }

  nss::ConfHolder m_conf;
  SyslogCapture m_log;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_DAEMON_SUPPORT_COLLECT_NSS_H_
