// TestWork: the test daemon's parts and their life.
#include "test_work.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/qx_log.h"
#include "framework/pool_params.h"
#include "ipc/protocols/scan_proto.h"

namespace testdaemon {

using quvex::base::Log;

namespace {

// One whole line per write, so lines of several threads never mix.
void AppendResult(const std::string& path, const std::string& line) {
  // With no results file configured, every line is dropped.
  if (path.empty()) return;
  // The file is opened and closed for every line, so no descriptor is kept between calls. If the
  // test removes the file, the next line creates it again. O_APPEND puts each write at the current
  // end.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // If the file cannot be opened, the line is lost and nothing is reported.
  if (fd < 0) return;
  // The newline is added before the single write, so a line and its terminator go out in one call.
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) < 0) {
    // Nothing to do: the test sees the line missing.
  }
  ::close(fd);
}

void LogInfo(const std::string& text) {
  // The caller has already built the text; the level check only decides whether it is written.
  if (Log.IsInfoEnabled()) Log.Write(quvex::base::kLogInfo, text.c_str());
}

}  // namespace

// --- command line ------------------------------------------------------------

void TestOptions::AddVisibleOptions(boost::program_options::options_description& visible) {
  // The value is read in CheckOptions once the command line has been parsed.
  visible.add_options()("test-log", boost::program_options::value<std::string>(),
                        "log file from the start (test daemon)");
}

void TestOptions::AddHiddenOptions(boost::program_options::options_description&) {}

void TestOptions::AddPositionalOptions(boost::program_options::positional_options_description&) {}

bool TestOptions::CheckOptions(const boost::program_options::variables_map& values) {
  if (values.count("test-log") != 0) {
    const std::string file = values["test-log"].as<std::string>();
    // Only the log target changes; the current level and facility are passed back unchanged.
    Log.SetTarget(file.c_str(), Log.GetLevel(), Log.GetFacility(), false, false, "");
  }
  // The command line is accepted whether or not --test-log was given.
  return true;
}

// --- periodic task -------------------------------------------------------------

bool PeriodicRecorder::PeriodicalCall(bool first) {
  int waiting = -1;
  // If ioctl fails on descriptor 1, waiting is reset to -1, and the line reads e.g. "periodic
  // first=1 stdout_bytes=-1".
  if (::ioctl(1, FIONREAD, &waiting) != 0) waiting = -1;
  AppendResult(m_conf.m_results_file, std::string("periodic first=") + (first ? "1" : "0") +
                                          " stdout_bytes=" + std::to_string(waiting));
  // Returns true even when the line could not be written.
  return true;
}

// --- initializer -----------------------------------------------------------------

TestInitializer::TestInitializer(const boost::shared_ptr<quvex::ConfLoader>& loader,
                                 const boost::shared_ptr<JobFeeder>& feeder,
                                 const boost::shared_ptr<JobPool>& pool, const TestConf& conf,
                                 quvex::ipc::BalancedConnections& scanners)
    : InitializeInterface(loader, feeder, pool),
      m_feeder(feeder),
      m_pool(pool),
      m_conf(conf),
      m_scanners(scanners) {}

bool TestInitializer::Initialize() {
  // One Params object, built from the pool options string and the base timeout, feeds both the
  // scanner connection settings (free time, statistics) and the pool.
  const QxThreadsPool::Params params(m_conf.m_pool_options,
                                     m_conf.m_max_timeout_for_thread_activity, &Log);
  // With an empty TestDaemon/ScanAddress, Init is not called on the balanced set.
  if (!m_conf.m_scan_address.empty()) {
    m_scanners.Init({m_conf.m_scan_address},
                    quvex::ipc::ConnSettings(1, 0, params.m_free_time, params.m_collect_stat));
  }
  // When quvex::gCheckOnly is set, the pool is not initialized and no start line is logged, but
  // the feeder is still started.
  if (!quvex::gCheckOnly) m_pool->Init(Log, params);
  // The feeder starts after m_pool->Init, so job lines it pushes reach an initialized pool, except
  // under gCheckOnly.
  m_feeder->Start();
  if (!quvex::gCheckOnly) {
    // Logs the configured minimum, the threads the pool actually has, and the jobs already queued.
    LogInfo("test-daemon started. " + std::to_string(params.m_min) + "/" +
            std::to_string(m_pool->GetCurrThreads()) + " threads in pool. Jobs in queue=" +
            std::to_string(m_pool->Queued()) + ".");
  }
  return true;
}

// m_base_dir is joined to the file name with no separator added.
void TestInitializer::DumpThreads() { m_pool->AppendStatistic(m_conf.m_base_dir + "td_thr.txt"); }

// --- work object ---------------------------------------------------------------------

TestWork::TestWork() : MainFramework("test-daemon", "td"), m_conf(new TestConf) {}

TestWork::~TestWork() { ReleaseWork(); }

// The parts are built in dependency order. The balanced set and the pool come first, then the
// feeder that pushes into the pool, then the initializer and the periodic task, which both read
// the same TestConf.
void TestWork::InitWork(boost::shared_ptr<quvex::ConfLoader> loader) {
  m_loader = loader;
  m_scanners.reset(new quvex::ipc::BalancedConnections("quvexd"));
  // The pool reports a failed job to this callback, which logs it at error level.
  m_pool.reset(new JobPool([](const std::string& error) {
    if (Log.IsErrorEnabled()) Log.Write(quvex::base::kLogError, ("job failed: " + error).c_str());
  }));
  const TestConf* conf = m_conf.get();
  JobPool* pool = m_pool.get();
  // Each feeder line becomes one pool job that calls RunJob. The callback holds a raw pool pointer
  // and this, which stay valid because ReleaseWork resets the feeder before the pool.
  m_feeder.reset(new JobFeeder(*conf, [this, pool](const std::string& line) {
    pool->Push([this, line] { RunJob(line); });
  }));
  m_initializer.reset(new TestInitializer(loader, m_feeder, m_pool, *conf, *m_scanners));
  m_periodic.reset(new PeriodicRecorder(*conf));
}

void TestWork::ReleaseWork() {
  // The feeder and the workers go before what their jobs use.
  m_periodic.reset();
  // The initializer holds its own shared pointers to the feeder and the pool. It must be released
  // first, or the resets below would not destroy them.
  m_initializer.reset();
  m_feeder.reset();
  m_pool.reset();
  // The balanced set goes last because scan jobs still running on pool threads use it.
  m_scanners.reset();
}

void TestWork::RunJob(const std::string& line) {
  std::istringstream words(line);
  std::string id;
  std::string kind;
  std::string argument;
  // Whitespace splits the line, and missing words stay empty. "3 sleep 250" gives id 3, kind
  // sleep, argument 250; a bare "7" has an empty kind and is handled as a plain done.
  words >> id >> kind >> argument;
  const std::string& results = m_conf->m_results_file;
  try {
    if (kind == "scan") {
      static const quvex::ipc::ScanConf kDefaultScanSettings;
      quvex::ipc::ScanProto scan(&kDefaultScanSettings, quvex::ipc::kScanOptViruses);
      scan.SetFilename(argument.c_str());
      // The exchange is bounded by TestDaemon/ScanTimeout in seconds. An exception from Send skips
      // the result line and is written by the catch below.
      m_scanners->Send(scan, quvex::base::QxTimeout(m_conf->m_scan_timeout, quvex::base::QxTimeout::Seconds));
      std::ostringstream code;
      // The code is written in lowercase hex with no prefix, e.g. 255 becomes "ff".
      code << std::hex << scan.GetResultCode();
      AppendResult(results, "done " + id + " code=" + code.str());
    } else if (kind == "sleep") {
      // A non-numeric argument makes std::stoi throw, which produces an "error <id> ..." line
      // instead of "done".
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument)));
      AppendResult(results, "done " + id);
    } else {
      // Every other kind, including unknown words, is done at once.
      AppendResult(results, "done " + id);
    }
  } catch (const std::exception& e) {
    // Only exceptions derived from std::exception are turned into error lines.
    AppendResult(results, "error " + id + " " + e.what());
  }
}

}  // namespace testdaemon
