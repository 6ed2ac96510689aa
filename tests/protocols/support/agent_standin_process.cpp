// AgentStandinProcess: agent-standin as a child process.
#include "protocols/support/agent_standin_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace quvex {
namespace test_support {

AgentStandinProcess::AgentStandinProcess(
    const std::string& binary, const std::string& config_text,
    const std::vector<std::string>& extra_args)
    : m_ready(false), m_tcpPort(-1) {
  // The configuration file is written before anything else. It is then in place when the program
  // reads it through --config, and it is written even if the binary turns out to be missing.
  WriteWholeFile(ConfigPath(), config_text);
  if (::access(binary.c_str(), X_OK) != 0) {
    ADD_FAILURE() << binary << " is missing: build agent-standin";
    return;
  }
  // m_args stays empty when the binary check above fails. Restart relies on that to refuse a
  // second start.
  m_args = {binary,       "--unix",  SocketPath(), "--config",
            ConfigPath(), "--records", RecordsPath()};
  m_args.insert(m_args.end(), extra_args.begin(), extra_args.end());
  Launch();
}

bool AgentStandinProcess::Restart() {
  if (m_process.Running()) {
    ADD_FAILURE() << "agent-standin restarted while it runs";
    return false;
  }
  if (m_args.empty()) return false;  // its first start has failed already
  // Clears the previous run's state, so Started and TcpPort reflect only what the new run prints.
  m_ready = false;
  m_tcpPort = -1;
  Launch();
  return Started();
}

void AgentStandinProcess::Launch() {
  if (m_process.Start(m_args) != 0) {
    ADD_FAILURE() << "cannot start " << m_args.front();
    return;
  }

  // Read standard output until "ready"; the lines before it may name the port.
  std::string text;
  std::string line;
  while (!m_ready && m_process.ReadLine(line)) {
    text += line + "\n";
    // rfind(..., 0) == 0 is a prefix test, and 9 is the length of "tcp-port ". For "tcp-port
    // 4711", atoi reads from "4711" and gives 4711.
    if (line.rfind("tcp-port ", 0) == 0) m_tcpPort = std::atoi(line.c_str() + 9);
    if (line == "ready") m_ready = true;
  }
  // When the output ends or times out before "ready", `line` holds the unfinished last line. It is
  // appended so the failure message shows it.
  if (!m_ready) text += line;
  // Nothing after "ready" is read, so later output from the child is never collected here.
  m_process.CloseOutput();
  EXPECT_TRUE(m_ready) << "agent-standin printed: " << text;
}

AgentStandinProcess::~AgentStandinProcess() { Stop(); }

std::vector<std::string> AgentStandinProcess::Records() const {
  // Returns an empty list until the agent has created the record file.
  if (::access(RecordsPath().c_str(), R_OK) != 0) return {};
  return SplitLines(ReadWholeFile(RecordsPath()));
}

bool AgentStandinProcess::WaitForRecord(const std::string& text) const {
  // Rereads the whole file every 20 ms, for up to ChildProcess::kPatience (20 s). Earlier lines
  // also match, not only ones added after the call.
  const auto give_up = std::chrono::steady_clock::now() + ChildProcess::kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    for (const std::string& line : Records()) {
      if (line.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void AgentStandinProcess::Signal(int signal_number) const {
  m_process.Signal(signal_number);
}

bool AgentStandinProcess::Suspend() { return m_process.Suspend(); }

int AgentStandinProcess::Stop() { return m_process.Stop(); }

}  // namespace test_support
}  // namespace quvex
