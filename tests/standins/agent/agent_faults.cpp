// AgentFaults: protocol names and their lists.
#include "agent_faults.h"

#include <sstream>

namespace quvex {
namespace agent {

namespace {

// The five protocols that "all" expands to and that each name in a list is matched against.
const AgentProtocol kAllProtocols[] = {
    AgentProtocol::kConfig, AgentProtocol::kStore, AgentProtocol::kVirstat,
    AgentProtocol::kVirstatEx, AgentProtocol::kGlobalstat};

}  // namespace

const char* ProtocolName(AgentProtocol protocol) {
  switch (protocol) {
    case AgentProtocol::kConfig:
      return "config";
    case AgentProtocol::kStore:
      return "store";
    case AgentProtocol::kVirstat:
      return "virstat";
    case AgentProtocol::kVirstatEx:
      return "virstatex";
    case AgentProtocol::kGlobalstat:
      return "globalstat";
  }
  // Reached only for a value outside the five enumerators, since each of them returns above.
  return "?";
}

bool ParseProtocolList(const std::string& text, AgentProtocolSet* out,
                       std::string* error) {
  std::istringstream items(text);
  std::string name;
  // Items are split on commas and not trimmed, so "config, store" fails on " store". An empty item
  // between two commas is also reported as unknown.
  while (std::getline(items, name, ',')) {
    if (name == "all") {
      out->insert(std::begin(kAllProtocols), std::end(kAllProtocols));
      continue;
    }
    bool known = false;
    for (const AgentProtocol protocol : kAllProtocols) {
      if (name == ProtocolName(protocol)) {
        out->insert(protocol);
        known = true;
      }
    }
    if (!known) {
      if (error != nullptr) {
        *error = "unknown protocol '" + name +
                 "' (use config, store, virstat, virstatex, globalstat or all)";
      }
      // Protocols parsed before the unknown name stay inserted in out.
      return false;
    }
  }
  return true;
}

}  // namespace agent
}  // namespace quvex
