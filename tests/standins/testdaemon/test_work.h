// TestWork: the test daemon's work object, a small daemon built on the
// framework so that the run function, the signal loop, reloads, the pause
// check and the pools are exercised as a real process.
//
// Its parts: TestConf; a JobPool whose jobs each run one scan exchange with
// quvexd (through a balanced set over TestDaemon/ScanAddress) or sleep; a
// JobFeeder that turns lines of the jobs file into jobs; a periodic task; and
// TestInitializer, which applies the configuration. Job lines:
//   <id> scan <path>    scan the file; result "done <id> code=<hex>"
//   <id> sleep <ms>     sleep without any pause point; "done <id>"
//   <id> note           "done <id>" at once
// A job that fails writes "error <id> <text>". The periodic task writes
// "periodic first=<1|0> stdout_bytes=<bytes waiting in a descriptor-1 pipe>".
// Every line goes to TestDaemon/ResultsFile.
//
// Extra command-line option: --test-log FILE sends the log to FILE from the
// moment the command line has been read (before any configuration).
//
// Thread-safety: the framework's; jobs run on pool threads, the feeder on its
// own, everything else on the main thread.
#ifndef QUVEX_TESTS_STANDINS_TESTDAEMON_TEST_WORK_H_
#define QUVEX_TESTS_STANDINS_TESTDAEMON_TEST_WORK_H_

#include <memory>
#include <string>

#include <boost/program_options.hpp>
#include <boost/shared_ptr.hpp>

#include "framework/initialize_interface.h"
#include "framework/main_framework.h"
#include "ipc/protocols/balanced_connections.h"
#include "job_feeder.h"
#include "job_pool.h"
#include "test_conf.h"

namespace testdaemon {

class TestOptions : public quvex::IfOptionsExtension {
 public:
  void AddVisibleOptions(boost::program_options::options_description& visible) override;
  void AddHiddenOptions(boost::program_options::options_description& hidden) override;
  void AddPositionalOptions(boost::program_options::positional_options_description& positional) override;
  bool CheckOptions(const boost::program_options::variables_map& values) override;
};

class PeriodicRecorder : public quvex::PeriodicalCallInterface {
 public:
  explicit PeriodicRecorder(const TestConf& conf) : m_conf(conf) {}
  bool PeriodicalCall(bool first) override;

 private:
  const TestConf& m_conf;
};

class TestInitializer : public quvex::InitializeInterface {
 public:
  TestInitializer(const boost::shared_ptr<quvex::ConfLoader>& loader,
                  const boost::shared_ptr<JobFeeder>& feeder, const boost::shared_ptr<JobPool>& pool,
                  const TestConf& conf, quvex::ipc::BalancedConnections& scanners);
  bool Initialize() override;
  void DumpThreads() override;

 private:
  boost::shared_ptr<JobFeeder> m_feeder;
  boost::shared_ptr<JobPool> m_pool;
  const TestConf& m_conf;
  quvex::ipc::BalancedConnections& m_scanners;
};

class TestWork : public quvex::MainFramework {
 public:
  TestWork();
  ~TestWork() override;

  void InitWork(boost::shared_ptr<quvex::ConfLoader> loader) override;
  void ReleaseWork() override;
  quvex::PeriodicalCallPtr GetPeriodicalCall() override { return m_periodic; }
  quvex::InitializeInterfacePtr GetInitializer() override { return m_initializer; }
  boost::shared_ptr<quvex::ConfHolderShared> GetConfHolder() override { return m_conf; }
  quvex::IfOptionsExtension* GetExtraOptions() override { return &m_options; }

 private:
  // Runs one job line on a pool thread.
  void RunJob(const std::string& line);

  TestOptions m_options;
  boost::shared_ptr<TestConf> m_conf;
  boost::shared_ptr<quvex::ConfLoader> m_loader;
  std::unique_ptr<quvex::ipc::BalancedConnections> m_scanners;
  boost::shared_ptr<JobPool> m_pool;
  boost::shared_ptr<JobFeeder> m_feeder;
  boost::shared_ptr<TestInitializer> m_initializer;
  boost::shared_ptr<PeriodicRecorder> m_periodic;
};

}  // namespace testdaemon

#endif  // QUVEX_TESTS_STANDINS_TESTDAEMON_TEST_WORK_H_
