// ToolProcess: quvex-nss-rozodeva run as a child of a test, with its
// standard input, output and error on pipes.
//
// A test either runs the tool with all its input at once (RunTool), or talks
// to it: waits until the output shows a text (a question), writes an answer,
// and finally closes the input and collects the rest (Finish). The tool never
// waits for the test's reading, because both outputs are drained whenever the
// test waits.
//
// Thread-safety: driven by the test's thread.
#ifndef QUVEX_TESTS_ROZODEVA_SUPPORT_TOOL_PROCESS_H_
#define QUVEX_TESTS_ROZODEVA_SUPPORT_TOOL_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace quvex {
namespace test_support {

// The tool's program file in the build tree (the macro is defined for the
// test programs, not for their support library).
#ifdef QX_TEST_BINARY_DIR
inline std::string ToolBinary() {
  return std::string(QX_TEST_BINARY_DIR) + "/nss/rozodeva/quvex-nss-rozodeva";
}
#endif

struct ToolResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when killed or not ended normally
};

class ToolProcess {
 public:
  // Starts `binary` with `args` (without the program name) and the test's
  // environment. Throws std::runtime_error when it cannot be started.
  ToolProcess(const std::string& binary, const std::vector<std::string>& args);
  // Kills and reaps a tool that is still running.
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Waits until the standard output so far ends with `text`; false when the
  // tool ends first or nothing new comes for 20 s.
  bool WaitForOutputEnding(const std::string& text);
  // Writes to the standard input.
  void Write(const std::string& text);
  // Closes the standard input, waits for the tool to end (killing it after
  // 60 s) and returns all it wrote and its status.
  ToolResult Finish();

  const std::string& OutSoFar() const { return m_result.out; }

 private:
  // Reads what is ready on either output, waiting at most `milliseconds`;
  // false when both outputs have ended.
  bool Drain(int milliseconds);
  void CloseInput();

  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  int m_err = -1;
  ToolResult m_result;
};

// Starts the tool, writes `input`, closes its input and finishes it.
ToolResult RunTool(const std::string& binary,
                   const std::vector<std::string>& args,
                   const std::string& input = "");

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_ROZODEVA_SUPPORT_TOOL_PROCESS_H_
