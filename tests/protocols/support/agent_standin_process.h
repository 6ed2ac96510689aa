// AgentStandinProcess: the stand-in control agent (agent-standin) run as a
// child process for end-to-end tests.
//
// It gets a scratch directory for its socket, configuration file and record
// file, is started with the caller's extra options, and is considered up when
// it has printed "ready" (after "tcp-port N" when a TCP port was asked for).
// The destructor stops it with SIGTERM and reaps it.
//
// Thread-safety: driven by the test's thread.
#ifndef QUVEX_TESTS_PROTOCOLS_SUPPORT_AGENT_STANDIN_PROCESS_H_
#define QUVEX_TESTS_PROTOCOLS_SUPPORT_AGENT_STANDIN_PROCESS_H_

#include <string>
#include <vector>

#include "base/support/log_capture.h"
#include "protocols/support/child_process.h"

namespace quvex {
namespace test_support {

// The stand-in's program file in the build tree (the macro is defined for
// the test programs, not for their support library).
#ifdef QX_TEST_BINARY_DIR
inline std::string AgentStandinBinary() {
  return std::string(QX_TEST_BINARY_DIR) + "/tests/agent-standin";
}
#else
std::string AgentStandinBinary();  // only the test programs can tell
#endif

class AgentStandinProcess {
 public:
  // Writes `config_text` to the configuration file and starts the agent with
  // --unix, --config, --records and then `extra_args`. Fails the test (and
  // leaves Started() false) when the program cannot be run or never reports
  // ready within 20 s.
  AgentStandinProcess(const std::string& config_text,
                      const std::vector<std::string>& extra_args)
      : AgentStandinProcess(AgentStandinBinary(), config_text, extra_args) {}
  AgentStandinProcess(const std::string& binary, const std::string& config_text,
                      const std::vector<std::string>& extra_args);
  ~AgentStandinProcess();

  AgentStandinProcess(const AgentStandinProcess&) = delete;
  AgentStandinProcess& operator=(const AgentStandinProcess&) = delete;

  bool Started() const { return m_process.Running() && m_ready; }
  std::string SocketPath() const { return m_dir / "agent.sock"; }
  std::string ConfigPath() const { return m_dir / "agent.conf"; }
  std::string RecordsPath() const { return m_dir / "records.txt"; }
  // The port printed after "tcp-port", -1 when none was printed.
  int TcpPort() const { return m_tcpPort; }

  // The record file's lines so far.
  std::vector<std::string> Records() const;
  // Waits up to 20 s until some record line contains `text`.
  bool WaitForRecord(const std::string& text) const;

  void Signal(int signal_number) const;
  // Stops the agent and waits until none of its threads runs (see
  // ChildProcess::Suspend); SIGCONT resumes it.
  bool Suspend();
  // SIGTERM, then waits up to 20 s; returns the exit status (-1 when the
  // process had to be killed or did not exit normally).
  int Stop();
  // Starts the agent again as it was first started (the same socket,
  // configuration and record files, the same options) once it has ended
  // (Stop, which also reaps a killed one): the agent's restart by an
  // administrator. A socket file the last run left behind is taken over.
  // True when it reports ready; fails the test otherwise.
  bool Restart();

 private:
  // Starts the program with m_args and reads its output up to "ready".
  void Launch();

  std::vector<std::string> m_args;
  ScratchDir m_dir;
  ChildProcess m_process;
  bool m_ready;
  int m_tcpPort;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_PROTOCOLS_SUPPORT_AGENT_STANDIN_PROCESS_H_
