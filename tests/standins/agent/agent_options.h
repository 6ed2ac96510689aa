// AgentOptions: the stand-in agent's command line.
//
// Thread-safety: a plain value, filled once by ParseAgentOptions on the main
// thread before anything else starts.
#ifndef QUVEX_TESTS_STANDINS_AGENT_AGENT_OPTIONS_H_
#define QUVEX_TESTS_STANDINS_AGENT_AGENT_OPTIONS_H_

#include <string>

#include "agent_faults.h"

namespace quvex {
namespace agent {

struct AgentOptions {
  std::string unix_path;  // empty: no UNIX-domain listener
  int tcp_port = -1;      // -1: no TCP listener; 0: a free port
  std::string tcp_host = "127.0.0.1";
  std::string config_path;   // empty: no values are served
  std::string records_path;  // empty: nothing is recorded
  int exchange_timeout_s = 60;
  std::string log_path;  // empty: the main and "ipc" logs are off
  std::string log_level = "info";
  AgentFaults faults;
  bool help = false;
};

// The --help text.
std::string AgentUsage(const char* program);

// Fills `options` from the arguments; false with `error` set on a bad command
// line (an unknown option, a bad number or protocol list, no listener).
bool ParseAgentOptions(int argc, char** argv, AgentOptions* options,
                       std::string* error);

}  // namespace agent
}  // namespace quvex

#endif  // QUVEX_TESTS_STANDINS_AGENT_AGENT_OPTIONS_H_
