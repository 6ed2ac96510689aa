// AgentStandinProcess: agent-standin as a child process.
#include "protocols/support/agent_standin_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace quvex {
namespace test_support {

namespace {

constexpr auto kPatience = std::chrono::seconds(20);

}  // namespace

AgentStandinProcess::AgentStandinProcess(
    const std::string& binary, const std::string& config_text,
    const std::vector<std::string>& extra_args)
    : m_pid(-1), m_ready(false), m_tcpPort(-1) {
  WriteWholeFile(ConfigPath(), config_text);
  if (::access(binary.c_str(), X_OK) != 0) {
    ADD_FAILURE() << binary << " is missing: build agent-standin";
    return;
  }
  std::vector<std::string> args = {binary,       "--unix",     SocketPath(),
                                   "--config",   ConfigPath(), "--records",
                                   RecordsPath()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int spawned =
      ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    m_pid = -1;
    ::close(out[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return;
  }

  // Read standard output until "ready"; the lines before it may name the port.
  std::string text;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!m_ready && std::chrono::steady_clock::now() < give_up) {
    pollfd entry{out[0], POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(out[0], buffer, sizeof(buffer));
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    for (const std::string& line : SplitLines(text)) {
      if (line.rfind("tcp-port ", 0) == 0)
        m_tcpPort = std::atoi(line.c_str() + 9);
      if (line == "ready") m_ready = true;
    }
  }
  ::close(out[0]);
  EXPECT_TRUE(m_ready) << "agent-standin printed: " << text;
}

AgentStandinProcess::~AgentStandinProcess() {
  if (m_pid > 0) Stop();
}

std::vector<std::string> AgentStandinProcess::Records() const {
  if (::access(RecordsPath().c_str(), R_OK) != 0) return {};
  return SplitLines(ReadWholeFile(RecordsPath()));
}

bool AgentStandinProcess::WaitForRecord(const std::string& text) const {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    for (const std::string& line : Records()) {
      if (line.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void AgentStandinProcess::Signal(int signal_number) const {
  if (m_pid > 0) ::kill(m_pid, signal_number);
}

int AgentStandinProcess::Stop() {
  if (m_pid <= 0) return -1;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  pid_t done = 0;
  while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return -1;
  }
  m_pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_support
}  // namespace quvex
