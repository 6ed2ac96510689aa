/*
 * Captures what the process sends to syslog and to descriptor 2, and gives tests scratch
 * directories plus small file and text helpers. SyslogCapture installs a sink that appends to one
 * global list under a mutex, so every capture in the process shares that list; each constructor
 * clears it and each destructor puts the previous sink back. StderrCapture points descriptor 2 at
 * a temporary file and later restores the saved descriptor, flushing stdio at each switch so
 * buffered text lands on the right side. ScratchDir removes its tree through RemoveTreeAt, and the
 * remaining functions keep no state.
 */
#include "base/support/log_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/support/deep_tree.h"
#include "base/support/temp_root.h"

namespace quvex {
namespace test_support {

namespace {

std::mutex g_lock;
// The list is never freed, so it outlives static destruction and a late sink call still finds it.
std::vector<SyslogLine>* g_lines = new std::vector<SyslogLine>;  // never freed

void CaptureSink(int priority, const char* line) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines->push_back(SyslogLine{priority, line});
}

}  // namespace

SyslogCapture::SyslogCapture() {
  // Cleared before the sink goes in, so this capture starts from an empty list even after an
  // earlier capture's lines.
  Clear();
  m_previous = base::SetSyslogSink(&CaptureSink);
  base::Log.SetTarget(nullptr, base::Log.GetLevel(), base::Log.GetFacility(),
                      base::Log.GetPrintToConsole(), false, "");
}

SyslogCapture::~SyslogCapture() { base::SetSyslogSink(m_previous); }

std::vector<SyslogLine> SyslogCapture::Lines() const {
  std::lock_guard<std::mutex> guard(g_lock);
  // A copy, so callers walk the lines without holding the lock while the sink keeps appending.
  return *g_lines;
}

std::vector<std::string> SyslogCapture::Texts() const {
  std::vector<std::string> texts;
  for (const SyslogLine& line : Lines()) texts.push_back(line.text);
  return texts;
}

bool SyslogCapture::HasLineEndingWith(const std::string& suffix) const {
  for (const std::string& text : Texts()) {
    // The size test comes first so that text.size() - suffix.size() cannot wrap below zero.
    if (text.size() >= suffix.size() &&
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

void SyslogCapture::Clear() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines->clear();
}

StderrCapture::StderrCapture() {
  std::string templ = TempRoot() + "/qx-stderr-XXXXXX";
  // mkstemp rewrites the XXXXXX in place, hence the writable string buffer.
  const int fd = mkstemp(&templ[0]);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  m_path = templ;
  // Text stdio still buffers for the old descriptor 2 is flushed before the switch, so it does not
  // end up in the file.
  fflush(stderr);
  // The saved duplicate restores the original stderr in the destructor; fd is closed because
  // descriptor 2 now refers to the same file.
  m_saved_fd = dup(2);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  fflush(stderr);
  dup2(m_saved_fd, 2);
  close(m_saved_fd);
  unlink(m_path.c_str());
}

std::string StderrCapture::Text() const {
  fflush(stderr);
  // stdio may still hold text written since the last flush; flushing puts it in the file before
  // the read.
  return ReadWholeFile(m_path);
}

ScratchDir::ScratchDir() {
  m_path = MakeTempDir("qx-base-test-");
}

ScratchDir::~ScratchDir() {
  // Entry by entry relative to descriptors: a test may have nested
  // directories deeper than one path can name.
  RemoveTreeAt(AT_FDCWD, m_path);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened yields an empty string.
  text << in.rdbuf();
  return text.str();
}

void WriteWholeFile(const std::string& path, const std::string& data) {
  // trunc replaces any earlier contents; a failure to open or write is not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Empty lines are dropped: "a\n\nb" gives {"a", "b"}.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

size_t StampLength(const std::string& line) {
  // "Www Mmm dd hh:mm:ss yyyy "
  static const char kShape[] = "Aaa Aaa _9 99:99:99 9999 ";
  // 25 characters, the blank after the year included.
  const size_t n = sizeof kShape - 1;
  if (line.size() < n) return 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    bool ok = false;
    switch (kShape[i]) {
      case 'A': ok = isupper(c); break;
      case 'a': ok = islower(c); break;
      case '9': ok = isdigit(c); break;
      // '_' accepts a blank or a digit, because ctime pads a one-digit day of the month with a
      // blank.
      case '_': ok = c == ' ' || isdigit(c); break;
      default: ok = c == static_cast<unsigned char>(kShape[i]);
    }
    if (!ok) return 0;
  }
  return n;
}

bool AllOf(const std::string& text, size_t count, int (*accept)(int)) {
  if (text.size() != count) return false;
  // Each character goes through unsigned char, so a negative char never reaches the ctype
  // function.
  for (unsigned char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (struct dirent* entry = readdir(dir)) {
    // Skips "." and ".."; every other entry is one open descriptor, listed by number.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

}  // namespace test_support
}  // namespace quvex
