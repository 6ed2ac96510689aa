// Test helpers for the log: a capture of the syslog output seam, a capture of
// standard error, and a scratch directory.
#ifndef QUVEX_TESTS_BASE_SUPPORT_LOG_CAPTURE_H_
#define QUVEX_TESTS_BASE_SUPPORT_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "base/qx_log.h"

namespace quvex {
namespace test_support {

struct SyslogLine {
  int priority;
  std::string text;
};

// Routes every syslog line of the process into a list while it lives. The
// log output must be syslog (no log file) for lines to arrive here; the
// constructor selects syslog on `Log` without changing its settings.
class SyslogCapture {
 public:
  SyslogCapture();
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  std::vector<SyslogLine> Lines() const;
  std::vector<std::string> Texts() const;
  // True when some captured line ends with `suffix`.
  bool HasLineEndingWith(const std::string& suffix) const;
  void Clear();

 private:
  base::SyslogSink m_previous;
};

// Sends descriptor 2 into a file while it lives; Text() reads what arrived.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string Text() const;

 private:
  int m_saved_fd;
  std::string m_path;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the
// end. Path() has no trailing slash.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& name) const {
    return m_path + "/" + name;
  }

 private:
  std::string m_path;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& data);
// The non-empty lines of a text.
std::vector<std::string> SplitLines(const std::string& text);
// Length of the time stamp ("Mon Dec 14 06:26:25 2026 ", as ctime_r and
// asctime_r write it, with the blank that follows) at the start of line, or
// 0 when the line does not begin with one.
size_t StampLength(const std::string& line);
// True when text is exactly count characters, each accepted by `accept`.
bool AllOf(const std::string& text, size_t count, int (*accept)(int));
// The number of descriptors this process holds open.
int OpenDescriptorCount();

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_BASE_SUPPORT_LOG_CAPTURE_H_
