// FailureReport: how a daemon tells why its start or a reload failed, in the
// log and on standard error.
//
// A failure is logged at FATAL and copied to standard error as
// "<program name>: FATAL " + the same text. Before the configuration's
// Logging keys apply the log is syslog, and where no syslog socket exists
// the log line reaches nobody, while the monitor or the administrator who
// started the daemon sees standard error. The FATAL text of a failed load is
// general ("error in reading conf from ...", "Error in config loading"); the
// reason came earlier, in the ERROR and WARN lines of the parser or the
// validation. So the report records the FATAL, ERROR and WARN lines its
// thread writes while it records (qx_log_recorder.h) and puts them on
// standard error before the FATAL line, each as "<program name>: " + the
// line from its level word on:
//
//   quvex-nss: ERROR unknown variable name NSS/Bogus
//   quvex-nss: FATAL in main cycle: error in reading conf from local:...
//
// At most base::kLogRecorderLines recorded lines are copied; when more came,
// one line "<program name>: ... and <n> more lines" follows them. Lines the
// log already copies to standard error (its console flag) are not copied
// again, and neither is the FATAL line then.
//
// Thread-safety: a report belongs to the thread that made it (the main
// thread); it records that thread's lines only.
#ifndef QUVEX_FRAMEWORK_FAILURE_REPORT_H_
#define QUVEX_FRAMEWORK_FAILURE_REPORT_H_

#include <memory>
#include <string>

#include "base/qx_log_recorder.h"

namespace quvex {

class FailureReport {
 public:
  // Records from now on.
  FailureReport();
  ~FailureReport();

  FailureReport(const FailureReport&) = delete;
  FailureReport& operator=(const FailureReport&) = delete;

  // Ends the recording (the destructor does too): lines written from now on
  // are no reason of a later Fatal. Recorders made on this thread after the
  // report must have ended.
  void StopRecording();

  // The failure: `text` at FATAL in the main log, then the recorded lines
  // and the FATAL line on standard error under `program_name` (see above).
  // Ends the recording.
  void Fatal(const std::string& program_name, const std::string& text);

 private:
  std::unique_ptr<base::LogRecorder> m_recorder;
};

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_FAILURE_REPORT_H_
