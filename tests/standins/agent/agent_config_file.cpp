// AgentConfigFile: "Section/Key=value" lines, re-readable at any time.
#include "agent_config_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quvex {
namespace agent {

namespace {

std::string TrimBlanks(const std::string& text) {
  const char* blanks = " \t";
  const std::string::size_type first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const std::string::size_type last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

AgentConfigFile::AgentConfigFile(const std::string& path)
    : m_path(path), m_values(std::make_shared<mobex::ConfigValues>()) {}

bool AgentConfigFile::Reload(std::vector<std::string>* warnings,
                             std::string* error) {
  std::ifstream file(m_path, std::ios::binary);
  // On this and every other early return, m_values keeps the values from the last successful
  // Reload.
  if (!file) {
    if (error != nullptr) {
      *error = "cannot open " + m_path + ": " + std::strerror(errno);
    }
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    if (error != nullptr) *error = "cannot read " + m_path;
    return false;
  }
  // The file is read and parsed before the lock is taken, so a caller of Values waits only for the
  // pointer swap, never for file input.
  Snapshot values =
      std::make_shared<const mobex::ConfigValues>(Parse(text.str(), warnings));
  std::lock_guard<std::mutex> lock(m_mutex);
  m_values = values;
  return true;
}

AgentConfigFile::Snapshot AgentConfigFile::Values() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Returns a copy of the shared pointer, so a holder keeps its snapshot alive and unchanged even
  // after a later Reload replaces m_values.
  return m_values;
}

mobex::ConfigValues AgentConfigFile::Parse(const std::string& text,
                                           std::vector<std::string>* warnings) {
  mobex::ConfigValues values;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  // Warnings are appended to the caller's vector, never cleared. Lines are numbered from 1 over
  // every line, skipped ones included.
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = TrimBlanks(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // The key is cut from the untrimmed line and trimmed afterwards, but the value is not trimmed.
    // Example: "  Net/Port = 8080" gives the key "Net/Port" and the value " 8080", with the blank
    // after '=' kept.
    const std::string::size_type equals = line.find('=');
    const std::string key = equals == std::string::npos
                                ? std::string()
                                : TrimBlanks(line.substr(0, equals));
    if (key.empty()) {
      if (warnings != nullptr) {
        warnings->push_back("line " + std::to_string(number) +
                            ": expected Section/Key=value");
      }
      continue;
    }
    values[key] = line.substr(equals + 1);
  }
  return values;
}

}  // namespace agent
}  // namespace quvex
