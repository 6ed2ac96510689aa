// FailureReport: the FATAL line of a failed start or reload, with the lines
// that led to it, on standard error.
#include "framework/failure_report.h"

#include <iostream>
#include <string>
#include <vector>

#include "base/qx_log.h"
#include "base/qx_log_escape.h"

namespace quvex {

using base::Log;

FailureReport::FailureReport() : m_recorder(new base::LogRecorder) {}

FailureReport::~FailureReport() = default;

void FailureReport::StopRecording() { m_recorder.reset(); }

void FailureReport::Fatal(const std::string& program_name, const std::string& text) {
  const std::string name = base::ForDisplay(program_name);
  // Taken before the FATAL line is written: that one is not its own reason.
  std::vector<std::string> reasons;
  std::size_t omitted = 0;
  if (m_recorder) {
    reasons = m_recorder->Lines();
    omitted = m_recorder->Omitted();
    m_recorder.reset();
  }
  if (Log.IsFatalEnabled()) Log.Write(base::kLogFatal, text.c_str());
  // The recorded lines are in display form already.
  for (const std::string& line : reasons) std::cerr << name << ": " << line << '\n';
  if (omitted > 0) std::cerr << name << ": ... and " << omitted << " more lines\n";
  // With the console flag the log's own copy is the line.
  if (!Log.IsFatalEnabled() || !Log.GetPrintToConsole()) {
    std::cerr << name << ": FATAL " << base::ForDisplay(text) << '\n';
  }
  std::cerr.flush();
}

}  // namespace quvex
