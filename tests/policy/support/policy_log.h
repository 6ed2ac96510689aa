// Reading back what the policy code logged: the messages of the main log at
// one level, in the order they were written, from a SyslogCapture.
#ifndef QUVEX_TESTS_POLICY_SUPPORT_POLICY_LOG_H_
#define QUVEX_TESTS_POLICY_SUPPORT_POLICY_LOG_H_

#include <string>
#include <vector>

#include "base/support/log_capture.h"

namespace quvex {
namespace test_support {

// The messages (the text after the level label) of the captured lines that
// the main log `Log` wrote at `label`: "FATAL", "ERROR", "WARN", "INFO" or
// "DEBUG". Lines of other channels (the "ipc" log) are left out.
std::vector<std::string> PolicyLogMessages(const SyslogCapture& capture,
                                           const std::string& label);

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_POLICY_SUPPORT_POLICY_LOG_H_
