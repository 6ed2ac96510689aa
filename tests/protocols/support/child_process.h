// ChildProcess: a program of the build tree run as a child of a test or a
// benchmark, with its standard output readable line by line.
//
// Both stand-ins (the scanner and the control agent) announce on standard
// output when they listen, so the helper that starts one reads lines until that
// announcement, and stops it with SIGTERM at the end. Header-only so that the
// benchmarks, which compile no test support sources, can use it too.
//
// Thread-safety: an instance is driven by the thread that made it.
#ifndef QUVEX_TESTS_PROTOCOLS_SUPPORT_CHILD_PROCESS_H_
#define QUVEX_TESTS_PROTOCOLS_SUPPORT_CHILD_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quvex {
namespace test_support {

class ChildProcess {
 public:
  // How long a stand-in may take to announce itself or to end after SIGTERM.
  static constexpr std::chrono::seconds kPatience{20};

  ChildProcess() = default;
  ~ChildProcess() {
    Stop();
    CloseOutput();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts args[0] with `args` and the test's environment, its standard output
  // on a pipe. Returns 0, or the error number of the failed start.
  int Start(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    m_stdout = pipe_fds[0];
    if (spawned != 0) {
      m_pid = -1;
      CloseOutput();
    }
    return spawned;
  }

  // One line of the child's standard output, without its newline, waiting at
  // most kPatience. False when the output ends or the time runs out first;
  // `line` then holds the part that came.
  bool ReadLine(std::string& line) {
    line.clear();
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (m_stdout >= 0 && std::chrono::steady_clock::now() < until) {
      pollfd watched{m_stdout, POLLIN, 0};
      if (::poll(&watched, 1, 200) <= 0) continue;
      char c;
      if (::read(m_stdout, &c, 1) <= 0) break;
      if (c == '\n') return true;
      line += c;
    }
    return false;
  }

  // Nothing more will be read from the child's standard output.
  void CloseOutput() {
    if (m_stdout >= 0) {
      ::close(m_stdout);
      m_stdout = -1;
    }
  }

  bool Running() const { return m_pid > 0; }

  void Signal(int signal_number) const {
    if (m_pid > 0) ::kill(m_pid, signal_number);
  }

  // SIGTERM, then waits up to kPatience for the child to end (SIGKILL after
  // that). Returns its exit status; -1 when it was not running, had to be
  // killed or did not exit normally.
  int Stop() {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    if (WaitForChange(0, &status) == 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
      m_pid = -1;
      return -1;
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // SIGSTOP, then waits up to kPatience until the child has stopped as a
  // whole. A stop sent to a process reaches its threads one at a time, and
  // until the last one has stopped the others go on serving. False when it
  // did not stop in time or ended instead.
  bool Suspend() {
    if (m_pid <= 0) return false;
    ::kill(m_pid, SIGSTOP);
    int status = 0;
    const pid_t done = WaitForChange(WUNTRACED, &status);
    if (done == m_pid && WIFSTOPPED(status)) return true;
    if (done == m_pid) m_pid = -1;  // it ended, and is reaped
    return false;
  }

 private:
  // waitpid with `options`, polled until the child reports a change or
  // kPatience has passed: its pid, 0 when nothing changed in time, -1 on
  // failure.
  pid_t WaitForChange(int options, int* status) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    pid_t done = 0;
    while ((done = ::waitpid(m_pid, status, options | WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done;
  }

  pid_t m_pid = -1;
  int m_stdout = -1;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_PROTOCOLS_SUPPORT_CHILD_PROCESS_H_
