// Captures the lines the "ipc" channel writes, for tests that check texts.
//
// Installing the capture routes every syslog line of the process into an
// in-memory buffer (bounded: the oldest lines go first). Thread-safe.
#ifndef QUVEX_TESTS_SESSIONS_SUPPORT_LOG_CAPTURE_H_
#define QUVEX_TESTS_SESSIONS_SUPPORT_LOG_CAPTURE_H_

#include <string>
#include <vector>

namespace quvex {
namespace test {

class LogCapture {
 public:
  // Starts capturing (idempotent) and drops what was captured so far.
  static void Start();
  static std::vector<std::string> Lines();
  // Number of captured lines that contain `text`.
  static int Count(const std::string& text);
  static bool Contains(const std::string& text) { return Count(text) > 0; }
  // All captured lines, one per line, for failure messages.
  static std::string Dump();
};

}  // namespace test
}  // namespace quvex

#endif  // QUVEX_TESTS_SESSIONS_SUPPORT_LOG_CAPTURE_H_
