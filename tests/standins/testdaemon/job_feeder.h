// JobFeeder: the test daemon's collector. Its thread follows the jobs file
// named in the configuration (new complete lines, every 20 ms) and hands each
// line to the submit function, which queues a job.
//
// It is the daemon's blocking connection: Suspend parks the thread between
// two passes (it then reads neither the configuration nor the file) and
// reports whether it parked in time; Resume lets it go on. The configuration
// is read only while the thread is not parked, so a reload may rewrite it.
//
// Thread-safety: Start, Suspend, Resume and the destructor on the main
// thread; m_mutex guards the flags.
#ifndef QUVEX_TESTS_STANDINS_TESTDAEMON_JOB_FEEDER_H_
#define QUVEX_TESTS_STANDINS_TESTDAEMON_JOB_FEEDER_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/sessions/blocking_connection.h"
#include "test_conf.h"

namespace testdaemon {

class JobFeeder : public Connection::BlockingConnection {
 public:
  typedef std::function<void(const std::string& line)> Submit;

  // `conf` must outlive the feeder.
  JobFeeder(const TestConf& conf, Submit submit);
  ~JobFeeder() override;

  // Starts the thread unless it runs.
  void Start();
  bool Suspend(int seconds) override;
  bool Resume() override;

 private:
  void Loop();
  // Hands over the complete lines added to `path` since the last pass.
  void TakeNewLines(const std::string& path);

  const TestConf& m_conf;
  Submit m_submit;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_suspend = false;
  bool m_parked = false;
  bool m_stop = false;
  std::string m_path;  // feeder thread only
  long long m_offset = 0;
  std::thread m_thread;
};

}  // namespace testdaemon

#endif  // QUVEX_TESTS_STANDINS_TESTDAEMON_JOB_FEEDER_H_
