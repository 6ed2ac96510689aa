// A quarantine entry's info file, damaged or hostile, as the store loads it
// and as the tool shows it (LoadQuarantineInfo, PrintQuarantineInfo).
//
// Besides "no fault": a record that loads is saved and loaded again to the
// same record, so the format keeps every value it accepts.
//
// Input: the info file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>

#include "fuzz/support/fuzz_environment.h"
#include "nss/policy/quarantine.h"
#include "nss/policy/quarantine_info.h"

namespace {

namespace nss = quvex::nss;

bool Same(const nss::QuarantineInfo& a, const nss::QuarantineInfo& b) {
  return a.m_original_path == b.m_original_path && a.m_nss_metadata == b.m_nss_metadata &&
         a.m_code == b.m_code && a.m_viruses == b.m_viruses &&
         a.m_daemon_report == b.m_daemon_report && a.m_size == b.m_size &&
         a.m_put_time == b.m_put_time && a.m_mode == b.m_mode;
}

void CheckRoundTrip(const nss::QuarantineInfo& loaded) {
  const std::string saved = nss::SaveQuarantineRecord(loaded);
  std::istringstream in(saved);
  nss::QuarantineInfo again;
  try {
    nss::LoadQuarantineRecord(in, saved.size(), again);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a saved record does not load: %s\n%s\n", e.what(), saved.c_str());
    std::abort();
  }
  if (!Same(loaded, again)) {
    std::fprintf(stderr, "a record changed through save and load:\n%s\n", saved.c_str());
    std::abort();
  }
}

std::string g_data;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  g_data = quvex::fuzz::ScratchDirectory() + "/file.txtAbc123";
  quvex::fuzz::WriteScratchFile(g_data, reinterpret_cast<const uint8_t*>("data"), 4, 0600);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  quvex::fuzz::WriteScratchFile(g_data + "-info", data, size, 0600);
  boost::shared_ptr<nss::QuarantineInfo> info;
  try {
    info = nss::LoadQuarantineInfo(g_data);
  } catch (const std::exception&) {
    // A damaged record is refused.
    return 0;
  }
  CheckRoundTrip(*info);
  std::ostringstream shown;
  try {
    nss::PrintQuarantineInfo(shown, g_data);
  } catch (const std::exception&) {
    // A time the calendar cannot show is refused like a damaged record.
  }
  return 0;
}
