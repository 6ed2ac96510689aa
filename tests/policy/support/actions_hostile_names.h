// The hostile-value corpus shared by the quoting and the report-command tests:
// file names, virus names and report lines that try to change what a shell
// command does, and a recording script that shows what a command received.
#ifndef QUVEX_TESTS_POLICY_SUPPORT_ACTIONS_HOSTILE_NAMES_H_
#define QUVEX_TESTS_POLICY_SUPPORT_ACTIONS_HOSTILE_NAMES_H_

#include <string>
#include <vector>

namespace quvex {
namespace test_support {

// Every entry, with "SENTINEL" standing for the path of a file that must never
// come to exist (HostileValues replaces it).
std::vector<std::string> HostileValues(const std::string& sentinel);

// The README's report command that appends one line per report to `log`
// whatever the file name holds: the name's line breaks written "\n" and its
// backslashes "\\", so that `printf '%b'` gives it back.
std::string ReadmeReportCommand(const std::string& log);

// A script that records its arguments: their count into dir/count and each
// one into dir/arg<N> (N from 1), byte for byte.
class RecordingScript {
 public:
  explicit RecordingScript(const std::string& dir);
  const std::string& Path() const { return m_path; }
  // The arguments of the last run, read back; empty before any run.
  std::vector<std::string> Arguments() const;
  // Forgets the last run.
  void Clear() const;

 private:
  std::string m_dir;
  std::string m_path;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_POLICY_SUPPORT_ACTIONS_HOSTILE_NAMES_H_
