// AgentFaults: the misbehaviour the stand-in agent can be told to show, per
// protocol, for fault tests.
//
//   refuse      answer negatively: configuration and store with code 2, the
//               statistics protocols with the reply 0
//   drop        read the request, then close the connection without an answer
//   hang        read the request and answer nothing until the agent stops
//   delay       wait delay_ms before answering
//   components  when not empty, configuration requests for any other
//               component are answered with the failure code 2
//
// Thread-safety: a plain value, filled before the agent starts and read only
// afterwards.
#ifndef QUVEX_TESTS_STANDINS_AGENT_AGENT_FAULTS_H_
#define QUVEX_TESTS_STANDINS_AGENT_AGENT_FAULTS_H_

#include <set>
#include <string>

namespace quvex {
namespace agent {

enum class AgentProtocol { kConfig, kStore, kVirstat, kVirstatEx, kGlobalstat };

typedef std::set<AgentProtocol> AgentProtocolSet;

struct AgentFaults {
  AgentProtocolSet refuse;
  AgentProtocolSet drop;
  AgentProtocolSet hang;
  AgentProtocolSet delay;
  int delay_ms = 0;
  std::set<std::string> components;
};

// The name used on the command line and in the record file:
// "config", "store", "virstat", "virstatex", "globalstat".
const char* ProtocolName(AgentProtocol protocol);

// Parses a comma-separated list of protocol names, or "all", into `out`
// (added to what it holds). False with `error` set on an unknown name.
bool ParseProtocolList(const std::string& text, AgentProtocolSet* out,
                       std::string* error);

}  // namespace agent
}  // namespace quvex

#endif  // QUVEX_TESTS_STANDINS_AGENT_AGENT_FAULTS_H_
