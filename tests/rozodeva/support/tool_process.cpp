/*
 * Runs a program as a child with its standard input, output and error on three pipes, so a test
 * can feed it input and collect what it writes. The constructor spawns it. WaitForOutputEnding and
 * Finish both call Drain, which polls both output pipes and appends to m_result, so the child
 * never blocks on a full pipe while the test waits. Finish closes the input, drains until both
 * outputs end, reaps the child and records its exit status; the destructor kills and reaps a child
 * still running.
 */
#include "rozodeva/support/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

// Passed to posix_spawn so that the child inherits the test's environment.
extern char** environ;

namespace quvex {
namespace test_support {

namespace {

// Bounds the whole of one WaitForOutputEnding; kEndPatience bounds Finish's draining before the
// child is killed.
constexpr std::chrono::seconds kQuestionPatience{20};
constexpr std::chrono::seconds kEndPatience{60};

// Setting -1 makes a second close harmless, and poll ignores a -1 entry.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there; closes the descriptor at the end of the output.
void ReadInto(int& fd, std::string& text) {
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    text.append(buffer, static_cast<size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    CloseFd(fd);
  }
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

ToolProcess::ToolProcess(const std::string& binary,
                         const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  // dup2 in the child clears close-on-exec on descriptors 0, 1 and 2, so only those survive exec
  // and the child holds no other pipe ends.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int spawned =
      ::posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  m_in = in[1];
  m_out = out[0];
  m_err = err[0];
  // The destructor does not run after a throw from the constructor, so the parent's ends are
  // closed here.
  if (spawned != 0) {
    m_pid = -1;
    CloseInput();
    CloseFd(m_out);
    CloseFd(m_err);
    throw std::runtime_error("cannot start " + binary + ": " + std::strerror(spawned));
  }
}

ToolProcess::~ToolProcess() {
  CloseInput();
  CloseFd(m_out);
  CloseFd(m_err);
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
}

bool ToolProcess::WaitForOutputEnding(const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + kQuestionPatience;
  while (!EndsWith(m_result.out, text)) {
    // Each Drain waits at most 200 ms; once both outputs have ended, nothing more can arrive, so
    // the last check decides.
    if (std::chrono::steady_clock::now() >= until || !Drain(200)) {
      return EndsWith(m_result.out, text);
    }
  }
  return true;
}

void ToolProcess::Write(const std::string& text) {
  // A tool that has ended must fail the test's checks, not kill the test
  // program with SIGPIPE.
  struct sigaction ignore {}, previous {};
  // SIGPIPE is ignored only for this write; a closed pipe then makes write fail with EPIPE, which
  // stops the loop.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  for (size_t done = 0; m_in >= 0 && done < text.size();) {
    const ssize_t put = ::write(m_in, text.data() + done, text.size() - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (errno != EINTR) {
      break;
    }
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

ToolResult ToolProcess::Finish() {
  CloseInput();
  const auto until = std::chrono::steady_clock::now() + kEndPatience;
  // Drain turns false once the child has closed both outputs, normally when it exits.
  while (Drain(200)) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(m_pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  // The status stays -1 when the child was killed by a signal or waitpid fails.
  if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid && WIFEXITED(status)) {
    m_result.status = WEXITSTATUS(status);
  }
  // Prevents the destructor from killing or waiting for an already-reaped pid.
  m_pid = -1;
  CloseFd(m_out);
  CloseFd(m_err);
  return m_result;
}

bool ToolProcess::Drain(int milliseconds) {
  pollfd watched[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
  if (m_out < 0 && m_err < 0) return false;
  if (::poll(watched, 2, milliseconds) > 0) {
    // A closed descriptor (-1) is ignored by poll and reports nothing.
    if (watched[0].revents != 0) ReadInto(m_out, m_result.out);
    if (watched[1].revents != 0) ReadInto(m_err, m_result.err);
  }
  return m_out >= 0 || m_err >= 0;
}

void ToolProcess::CloseInput() { CloseFd(m_in); }

ToolResult RunTool(const std::string& binary,
                   const std::vector<std::string>& args,
                   const std::string& input) {
  ToolProcess tool(binary, args);
  tool.Write(input);
  return tool.Finish();
}

}  // namespace test_support
}  // namespace quvex
