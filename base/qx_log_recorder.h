// LogRecorder: keeps the FATAL, ERROR and WARN lines that one thread writes
// while the recorder lives, so that a program can repeat the reason of a
// failure where somebody sees it.
//
// Before a program's Logging keys apply, its log is syslog, and a system
// without a syslog socket (a container, a minimal installation) drops every
// line: a start that fails there would show its last, most general line
// ("error in reading conf from ...") and hide the lines that said why
// ("unknown variable name ...", "Wrong value [perhaps] ..."). A recorder
// placed around such a step collects those lines as the log shows them, for
// the caller to copy to standard error.
//
// What is kept: every line written at FATAL, ERROR or WARN through any
// channel by the thread that made the recorder, in the display form of the
// log (qx_log.h) without time stamp, thread and channel name, that is the
// level word, the thread's context and the message ("ERROR unknown variable
// name NSS/Bogus"). A line that its channel also copies to standard error
// (the console flag) is not kept: it is there already. Lines that the level
// of their channel suppresses are never written, so never kept. At most
// `max_lines` lines are kept, the first ones (the cause comes before its
// consequences); the others are only counted.
//
// Recorders nest: a new one on a thread takes the lines until it ends, then
// the one it interrupted takes them again. They must end in the reverse
// order of their making.
//
// Thread-safety: a recorder belongs to the thread that made it; it must be
// read and destroyed there.
#ifndef QUVEX_BASE_QX_LOG_RECORDER_H_
#define QUVEX_BASE_QX_LOG_RECORDER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quvex {
namespace base {

// Enough for the reasons of one failed step: a configuration that fails
// several keys gives one line per key.
constexpr std::size_t kLogRecorderLines = 16;

class LogRecorder {
 public:
  explicit LogRecorder(std::size_t max_lines = kLogRecorderLines);
  ~LogRecorder();

  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // The lines kept, oldest first.
  const std::vector<std::string>& Lines() const { return m_lines; }
  // Lines that came after the first `max_lines`.
  std::size_t Omitted() const { return m_omitted; }

  // The log's side: hands a line written at `level` on the calling thread to
  // that thread's current recorder, if any. `shown` is the line from its
  // level word on, in display form.
  static void Offer(int level, std::string_view shown);

 private:
  LogRecorder* const m_outer;  // the recorder this one interrupted
  const std::size_t m_max_lines;
  std::vector<std::string> m_lines;
  std::size_t m_omitted = 0;
};

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_LOG_RECORDER_H_
