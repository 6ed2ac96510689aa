// TestConf: the test daemon's configuration, the framework's General and
// Logging keys plus its own:
//   TestDaemon/PoolOptions   string  "2-20"  the job pool's settings string
//   TestDaemon/ScanAddress   string  ""      quvexd address; "" scans nothing
//   TestDaemon/ScanTimeout   time    30      seconds for one scan exchange
//   TestDaemon/Period        int     -1      seconds between SIGALRMs
//   TestDaemon/JobsFile      string  ""      job lines to take (see JobFeeder)
//   TestDaemon/ResultsFile   string  ""      one line per job done and per
//                                            periodic call
//
// Thread-safety: written by the main thread during a load, while the pool is
// held and the feeder suspended; read by both otherwise.
#ifndef QUVEX_TESTS_STANDINS_TESTDAEMON_TEST_CONF_H_
#define QUVEX_TESTS_STANDINS_TESTDAEMON_TEST_CONF_H_

#include <string>

#include "framework/conf_holder_shared.h"

namespace testdaemon {

class TestConf : public quvex::ConfHolderShared {
 public:
  TestConf();
  ~TestConf() override;

  bool RegisterOptions(quvex::IfConfParserPtr parser) override;
  int GetPeriod() const override { return m_period; }

  std::string m_pool_options;
  std::string m_scan_address;
  int m_scan_timeout;
  int m_period;
  std::string m_jobs_file;
  std::string m_results_file;
};

}  // namespace testdaemon

#endif  // QUVEX_TESTS_STANDINS_TESTDAEMON_TEST_CONF_H_
