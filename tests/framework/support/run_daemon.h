// RunDaemon: the test daemon (test-daemon, built on the framework) run as a
// child process against the stand-in agent, for the tests of the run
// function, the signal loop, reloads and the pause check.
//
// A RunScene holds a scratch directory with the agent's configuration, the
// daemon's log, jobs and results files, and the stand-in agent itself. A
// DaemonProcess is one run of test-daemon: its descriptor 1 is a pipe the
// test reads, a pipe whose reader is already gone, or closed; its standard
// error goes to a file; extra environment variables may be given. The
// destructor kills a daemon that is still running.
//
// Thread-safety: driven by the test's thread.
#ifndef QUVEX_TESTS_FRAMEWORK_SUPPORT_RUN_DAEMON_H_
#define QUVEX_TESTS_FRAMEWORK_SUPPORT_RUN_DAEMON_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "protocols/support/agent_standin_process.h"

namespace quvex {
namespace test_support {

// How long a test waits for something the daemon should do soon.
constexpr std::chrono::seconds kRunPatience{20};

// Polls `condition` every 10 ms until it holds or `patience` passes.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds patience = kRunPatience);

// Compares the lines of `text` with `expected`, one for one; an expected
// line that ends in "*" matches every line that begins with the rest of it
// (for texts holding a time), and an expected line "*" alone any number of
// lines (for what a peer's timing decides).
::testing::AssertionResult LinesMatch(const std::vector<std::string>& expected,
                                      const std::string& text);

struct DaemonExit {
  bool exited = false;  // normally, with `code`
  int code = -1;
  int signal = 0;  // the signal that ended it, 0 when none
};

class DaemonProcess {
 public:
  enum StdoutMode { kStdoutPipe, kStdoutNoReader, kStdoutClosed };

  // Starts test-daemon with `args` (the program name is added) and the test's
  // environment plus `env` ("NAME=value" items); an empty `stderr_path`
  // starts it with descriptor 2 closed.
  DaemonProcess(const std::vector<std::string>& args, StdoutMode mode,
                const std::string& stderr_path, const std::vector<std::string>& env = {});
  // The same for any program of the build tree given by its path.
  DaemonProcess(const std::string& program, const std::vector<std::string>& args,
                StdoutMode mode, const std::string& stderr_path,
                const std::vector<std::string>& env = {});
  ~DaemonProcess();

  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t Pid() const { return m_pid; }
  bool Running() const { return m_pid > 0; }
  void Signal(int signal_number) const;
  // Waits up to `patience` for the end; a daemon still running is killed
  // (the result then tells that signal).
  DaemonExit Wait(std::chrono::milliseconds patience = kRunPatience);
  // Everything the daemon wrote on descriptor 1 so far (the pipe mode only),
  // waiting at most `wait` for the first byte when nothing came yet.
  std::string Stdout(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

 private:
  pid_t m_pid = -1;
  int m_stdout = -1;
  std::string m_collected;
};

class RunScene {
 public:
  // `config` is added to the lines that point the daemon's log, results and
  // jobs files into the scratch directory. With agent_up false no agent
  // runs and the agent's socket does not exist.
  explicit RunScene(const std::string& config, bool agent_up = true);
  ~RunScene();

  std::string Path(const std::string& name) const { return m_dir / name; }
  std::string AgentSpec() const;
  std::string LogPath() const { return Path("td.log"); }
  std::string ResultsPath() const { return Path("results.txt"); }
  std::string StderrPath() const { return Path("stderr.txt"); }

  // test-daemon's arguments: --test-log, `extra`, the agent address.
  std::vector<std::string> DaemonArgs(const std::vector<std::string>& extra = {}) const;
  // Starts the daemon with those arguments.
  std::unique_ptr<DaemonProcess> Start(const std::vector<std::string>& extra = {},
                                       DaemonProcess::StdoutMode mode = DaemonProcess::kStdoutPipe,
                                       const std::vector<std::string>& env = {}) const;

  // Appends a job line to the daemon's jobs file.
  void AddJob(const std::string& line) const;
  std::vector<std::string> Results() const;
  std::vector<std::string> LogLines() const;
  // Lines that contain `text`.
  int CountLog(const std::string& text) const;
  int CountResults(const std::string& text) const;
  bool WaitForLog(const std::string& text, int times = 1) const;
  bool WaitForResult(const std::string& text, int times = 1) const;

  // Replaces the agent's configuration (the base lines stay) and has the
  // agent read it again.
  void ChangeConfig(const std::string& config);
  AgentStandinProcess* Agent() { return m_agent.get(); }

 private:
  std::string BaseConfig() const;

  ScratchDir m_dir;
  std::unique_ptr<AgentStandinProcess> m_agent;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_FRAMEWORK_SUPPORT_RUN_DAEMON_H_
