/*
 * Picks out, from captured syslog lines, the messages the main log wrote at one level, keeping the
 * order they were captured in.
 */
#include "policy/support/policy_log.h"

#include "base/qx_log.h"

namespace quvex {
namespace test_support {

std::vector<std::string> PolicyLogMessages(const SyslogCapture& capture,
                                           const std::string& label) {
  // A line reads "[<thread>] <channel name> <LABEL> <message>".
  const std::string marker = "] " + base::Log.GetName() + " " + label + " ";
  std::vector<std::string> messages;
  for (const std::string& text : capture.Texts()) {
    const std::string::size_type at = text.find(marker);
    // The marker must begin at the first ']', so a match that occurs only inside some message text
    // is not taken.
    if (at != std::string::npos && at == text.find(']')) {
      messages.push_back(text.substr(at + marker.size()));
    }
  }
  return messages;
}

}  // namespace test_support
}  // namespace quvex
