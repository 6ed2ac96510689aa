// TestConf: registration of the test daemon's keys.
#include "test_conf.h"

namespace testdaemon {

// Each default set here is also the key's registered default, because RegisterOptions points every
// key at the matching member of a static TestConf built by this constructor. So changing a value
// here changes what the parser falls back to. Scan address, jobs file and results file start
// empty.
TestConf::TestConf()
    : m_pool_options("2-20"), m_scan_timeout(30), m_period(-1) {}

TestConf::~TestConf() = default;

bool TestConf::RegisterOptions(quvex::IfConfParserPtr parser) {
  // The base keys are registered first; if that fails, the function returns before any TestDaemon
  // key is registered.
  if (!ConfHolderShared::RegisterOptions(parser)) return false;
  // Built once, on the first call, and kept for the life of the program, because the parser is
  // given the addresses of its members.
  static const TestConf defaults;
  parser->Register("TestDaemon/PoolOptions", &m_pool_options, quvex::kConfTypeString,
                   &defaults.m_pool_options);
  parser->Register("TestDaemon/ScanAddress", &m_scan_address, quvex::kConfTypeString,
                   &defaults.m_scan_address);
  parser->Register("TestDaemon/ScanTimeout", &m_scan_timeout, quvex::kConfTypeTime,
                   &defaults.m_scan_timeout);
  parser->Register("TestDaemon/Period", &m_period, quvex::kConfTypeInt, &defaults.m_period);
  parser->Register("TestDaemon/JobsFile", &m_jobs_file, quvex::kConfTypeString,
                   &defaults.m_jobs_file);
  parser->Register("TestDaemon/ResultsFile", &m_results_file, quvex::kConfTypeString,
                   &defaults.m_results_file);
  return true;
}

}  // namespace testdaemon
