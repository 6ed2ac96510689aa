// LogRecorder: the per-thread collection of a step's ERROR and FATAL lines.
#include "base/qx_log_recorder.h"

#include <cassert>

#include "base/qx_log.h"

namespace quvex {
namespace base {

namespace {

// The recorder that takes the calling thread's lines; null when none does.
thread_local LogRecorder* t_current = nullptr;

}  // namespace

LogRecorder::LogRecorder(std::size_t max_lines) : m_outer(t_current), m_max_lines(max_lines) {
  m_lines.reserve(max_lines);
  t_current = this;
}

LogRecorder::~LogRecorder() {
  assert(t_current == this);
  t_current = m_outer;
}

void LogRecorder::Offer(int level, std::string_view shown) {
  LogRecorder* const recorder = t_current;
  if (recorder == nullptr || level < kLogFatal || level > kLogWarn) return;
  if (recorder->m_lines.size() < recorder->m_max_lines) {
    recorder->m_lines.emplace_back(shown);
  } else {
    ++recorder->m_omitted;
  }
}

}  // namespace base
}  // namespace quvex
