/*
 * Collects log lines in a process-wide deque that, like its mutex, is a function-local static
 * built on first use. Start hands Sink to base::SetSyslogSink and empties the deque. Sink appends
 * under the mutex, and Lines, Count and Dump read under the same mutex.
 */
#include "sessions/support/log_capture.h"

#include <deque>
#include <mutex>

#include "base/qx_log.h"

namespace quvex {
namespace test {

namespace {

constexpr std::size_t kMaxLines = 50000;

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

std::deque<std::string>& Buffer() {
  static std::deque<std::string> lines;
  return lines;
}

void Sink(int /*priority*/, const char* line) {
  std::lock_guard<std::mutex> lock(Lock());
  Buffer().emplace_back(line);
  // Past kMaxLines the oldest line is dropped, so the 50001st line pushes out the first.
  if (Buffer().size() > kMaxLines) Buffer().pop_front();
}

}  // namespace

void LogCapture::Start() {
  base::SetSyslogSink(&Sink);
  std::lock_guard<std::mutex> lock(Lock());
  Buffer().clear();
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard<std::mutex> lock(Lock());
  return std::vector<std::string>(Buffer().begin(), Buffer().end());
}

int LogCapture::Count(const std::string& text) {
  std::lock_guard<std::mutex> lock(Lock());
  int count = 0;
  for (const std::string& line : Buffer()) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

std::string LogCapture::Dump() {
  std::string all;
  for (const std::string& line : Lines()) all += line + "\n";
  return all;
}

}  // namespace test
}  // namespace quvex
