// RunDaemon: test-daemon and the stand-in agent as child processes.
#include "framework/support/run_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

// Declared so that the spawned program receives the test's whole environment, with the caller's
// items added after it.
extern char** environ;

namespace quvex {
namespace test_support {

namespace {

// A program of the build tree: the test programs and the stand-ins are built
// into the same directory.
std::string SiblingBinary(const std::string& name) {
  char self[4096];
  // readlink does not add a terminator, so the path is built from the returned length. On failure
  // the bare name is returned, which posix_spawn then looks up relative to the working directory.
  // For "/build/t/fw_test" the result is "/build/t/test-daemon".
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return name;
  const std::string path(self, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + name;
}

// Lines are counted, not occurrences: a line holding `text` twice counts once.
int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int count = 0;
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

std::vector<std::string> FileLines(const std::string& path) {
  // A file the daemon has not written yet reads as no lines instead of failing.
  if (::access(path.c_str(), R_OK) != 0) return {};
  return SplitLines(ReadWholeFile(path));
}

}  // namespace

namespace {

bool LineMatches(const std::string& want, const std::string& line) {
  // A pattern without a final '*', including an empty one, must equal the line. With one, only its
  // prefix is compared, so "up at *" matches "up at 12:00".
  if (want.empty() || want.back() != '*') return line == want;
  return line.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0;
}

bool LinesMatchFrom(const std::vector<std::string>& expected, std::size_t e,
                    const std::vector<std::string>& lines, std::size_t l) {
  // Running out of pattern succeeds only when the lines are used up too, so surplus trailing lines
  // fail the match.
  if (e == expected.size()) return l == lines.size();
  if (expected[e] == "*") {
    // A lone "*" tries every split, from taking no lines up to taking all that remain. This
    // backtracking makes the cost grow with the number of stars.
    for (std::size_t skip = l; skip <= lines.size(); ++skip) {
      if (LinesMatchFrom(expected, e + 1, lines, skip)) return true;
    }
    return false;
  }
  return l < lines.size() && LineMatches(expected[e], lines[l]) &&
         LinesMatchFrom(expected, e + 1, lines, l + 1);
}

}  // namespace

::testing::AssertionResult LinesMatch(const std::vector<std::string>& expected,
                                      const std::string& text) {
  if (LinesMatchFrom(expected, 0, SplitLines(text), 0)) return ::testing::AssertionSuccess();
  std::string wanted;
  for (const std::string& line : expected) wanted += line + "\n";
  return ::testing::AssertionFailure() << "expected lines:\n" << wanted << "got:\n" << text;
}

// A condition that already holds returns at once without sleeping.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    // The condition is checked once more at the deadline, so a change during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= give_up) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// --- DaemonProcess -------------------------------------------------------------

DaemonProcess::DaemonProcess(const std::vector<std::string>& args, StdoutMode mode,
                             const std::string& stderr_path, const std::vector<std::string>& env)
    : DaemonProcess(SiblingBinary("test-daemon"), args, mode, stderr_path, env) {}

DaemonProcess::DaemonProcess(const std::string& binary, const std::vector<std::string>& args,
                             StdoutMode mode, const std::string& stderr_path,
                             const std::vector<std::string>& env) {
  int pipe_fds[2] = {-1, -1};
  // With stdout closed no pipe is made and both ends stay -1. The dup2 copy on descriptor 1 lacks
  // the close-on-exec flag, so only it survives exec in the daemon.
  if (mode != kStdoutClosed && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (mode == kStdoutClosed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  }
  // An empty path closes descriptor 2. Otherwise the child opens the file itself, truncated, with
  // mode 0644.
  if (stderr_path.empty()) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // argv points into `binary` and `args`, which outlive the spawn. The casts only fit
  // posix_spawn's char* signature.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** item = environ; *item != nullptr; ++item) envp.push_back(*item);
  for (const std::string& item : env) envp.push_back(const_cast<char*>(item.c_str()));
  envp.push_back(nullptr);
  // The read end is closed before the spawn, so from its start the daemon writes into a pipe with
  // no reader at all. Such writes fail with EPIPE or raise SIGPIPE.
  if (mode == kStdoutNoReader) {
    ::close(pipe_fds[0]);  // the monitor is gone before the start report
    pipe_fds[0] = -1;
  }
  const int spawned = ::posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copy of the write end, so the reader sees end of file once the daemon's
  // descriptor 1 closes.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  m_stdout = pipe_fds[0];
  if (spawned != 0) {
    m_pid = -1;
    throw std::runtime_error("cannot start " + binary + ": " + std::strerror(spawned));
  }
}

DaemonProcess::~DaemonProcess() {
  // After the kill, the blocking waitpid reaps the child so that no zombie is left. After Wait,
  // m_pid is -1 and this step is skipped.
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  if (m_stdout >= 0) ::close(m_stdout);
}

void DaemonProcess::Signal(int signal_number) const {
  if (m_pid > 0) ::kill(m_pid, signal_number);
}

DaemonExit DaemonProcess::Wait(std::chrono::milliseconds patience) {
  DaemonExit result;
  // A process never started or already reaped gives the default result: not exited, code -1,
  // signal 0.
  if (m_pid <= 0) return result;
  int status = 0;
  pid_t done = 0;
  // Under WNOHANG, waitpid returns 0 while the child runs, and any nonzero result stops the
  // polling. On a timeout the kill and blocking wait make the result report SIGKILL.
  WaitFor([&] { return (done = ::waitpid(m_pid, &status, WNOHANG)) != 0; }, patience);
  if (done == 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
  }
  // Clearing the pid keeps Signal and the destructor away from a reaped pid that the system may
  // reuse.
  m_pid = -1;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string DaemonProcess::Stdout(std::chrono::milliseconds wait) {
  if (m_stdout < 0) return m_collected;
  // Only the first call that has nothing collected waits. Later calls just drain what is ready.
  // For example, wait 500 ms with nothing read: poll blocks up to 500 ms, then reads 256-byte
  // chunks with timeout 0.
  int timeout_ms = m_collected.empty() ? static_cast<int>(wait.count()) : 0;
  for (;;) {
    pollfd watched{m_stdout, POLLIN, 0};
    // Nothing ready, or a poll error, ends the loop. A read of 0 at end of file ends it too,
    // below.
    if (::poll(&watched, 1, timeout_ms) <= 0) break;
    char buffer[256];
    const ssize_t got = ::read(m_stdout, buffer, sizeof(buffer));
    if (got <= 0) break;
    m_collected.append(buffer, static_cast<std::size_t>(got));
    timeout_ms = 0;
  }
  return m_collected;
}

// --- RunScene ------------------------------------------------------------------

RunScene::RunScene(const std::string& config, bool agent_up) {
  if (agent_up) {
    // The caller's config follows the base lines, so its keys come after the base values in the
    // file.
    m_agent.reset(new AgentStandinProcess(SiblingBinary("agent-standin"), BaseConfig() + config, {}));
  }
}

RunScene::~RunScene() = default;

std::string RunScene::BaseConfig() const {
  return "General/BaseDir=" + m_dir.Path() + "\n" +
         "Logging/FileName=" + LogPath() + "\n" +
         "TestDaemon/ResultsFile=" + ResultsPath() + "\n" +
         "TestDaemon/JobsFile=" + Path("jobs.txt") + "\n";
}

std::string RunScene::AgentSpec() const {
  // Without an agent the address names a socket in the scratch directory that nothing creates.
  return "local:" + (m_agent ? m_agent->SocketPath() : Path("no-agent.sock"));
}

std::vector<std::string> RunScene::DaemonArgs(const std::vector<std::string>& extra) const {
  // The order is fixed: the --test-log pair first, then `extra`, then the agent address last.
  std::vector<std::string> args{"--test-log", LogPath()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(AgentSpec());
  return args;
}

std::unique_ptr<DaemonProcess> RunScene::Start(const std::vector<std::string>& extra,
                                               DaemonProcess::StdoutMode mode,
                                               const std::vector<std::string>& env) const {
  return std::unique_ptr<DaemonProcess>(new DaemonProcess(DaemonArgs(extra), mode, StderrPath(), env));
}

void RunScene::AddJob(const std::string& line) const {
  // The file is opened for appending and created by the first job. It is flushed and closed on
  // return, before the daemon can read the line.
  std::ofstream jobs(Path("jobs.txt"), std::ios::app);
  jobs << line << "\n";
}

std::vector<std::string> RunScene::Results() const { return FileLines(ResultsPath()); }

std::vector<std::string> RunScene::LogLines() const { return FileLines(LogPath()); }

int RunScene::CountLog(const std::string& text) const { return CountContaining(LogLines(), text); }

int RunScene::CountResults(const std::string& text) const { return CountContaining(Results(), text); }

bool RunScene::WaitForLog(const std::string& text, int times) const {
  // The whole log is reread every 10 ms until at least `times` matching lines exist.
  return WaitFor([&] { return CountLog(text) >= times; });
}

bool RunScene::WaitForResult(const std::string& text, int times) const {
  return WaitFor([&] { return CountResults(text) >= times; });
}

void RunScene::ChangeConfig(const std::string& config) {
  // The reload count is taken before the write, so the wait ends only on a reload after this
  // change. This needs an agent, as m_agent is dereferenced.
  const int reloads = CountContaining(m_agent->Records(), "reload values=");
  WriteWholeFile(m_agent->ConfigPath(), BaseConfig() + config);
  m_agent->Signal(SIGHUP);
  WaitFor([&] { return CountContaining(m_agent->Records(), "reload values=") > reloads; });
}

}  // namespace test_support
}  // namespace quvex
