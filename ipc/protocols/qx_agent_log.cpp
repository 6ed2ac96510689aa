// Log lines of the control agent's protocols.
#include "ipc/protocols/qx_agent_log.h"

#include "base/qx_log.h"

namespace quvex {
namespace mobex {

void LogAgentProtocol(int level, const std::string& text) {
  base::LogClass& log = base::IpcLog();
  if (log.IsEnabled(level)) log.Write(level, text);
}

void LogServerResponseFailure(const std::exception& failure) {
  LogAgentProtocol(base::kLogError,
                   std::string("in build response to client: ") + failure.what());
}

std::string UnsignedText(int64_t value) {
  // Counts are 32-bit on the wire and in the containers' sizes that these
  // lines report; a negative 32-bit value prints as its unsigned reading.
  return std::to_string(static_cast<uint32_t>(value));
}

}  // namespace mobex
}  // namespace quvex
