/*
 * Keeps the tests' rules in one list under a mutex and hands them out one use at a time to each
 * arriving request. Stalled requests wait on a condition variable until a release generation
 * counter moves, and a counter of waiting requests lets a test wait until they arrive. RequestLog
 * records each request in memory, and optionally in a file.
 */
#include "standin_rules.h"

#include <algorithm>
#include <chrono>
#include <fstream>

namespace nss_standin {
namespace {

// An empty where matches any place. "*" matches even an unparseable request with no operations;
// otherwise the selector must equal one of the names, so "standardInfo" matches a getFileInfo
// asking for standardInfo.
bool Matches(const Rule& rule, const RequestKind& kind) {
  if (!rule.where.empty() && rule.where != kind.where) return false;
  if (rule.operation == "*") return true;
  return std::find(kind.operations.begin(), kind.operations.end(),
                   rule.operation) != kind.operations.end();
}

const char* TypeName(Rule::Type type) {
  switch (type) {
    case Rule::kFail: return "fail";
    case Rule::kReply: return "reply";
    case Rule::kWriteErrno: return "errno-write";
    case Rule::kReadErrno: return "errno-read";
    case Rule::kStall: return "stall";
    case Rule::kLoseReply: return "lose";
  }
  return "?";
}

}  // namespace

bool ParseSelector(const std::string& selector, Rule* rule) {
  // The split is at the last colon: "a:b:getFileInfo" gives where "a:b". "files.cmd:" leaves the
  // operation empty and fails.
  const std::string::size_type colon = selector.rfind(':');
  rule->where = colon == std::string::npos ? "" : selector.substr(0, colon);
  rule->operation =
      colon == std::string::npos ? selector : selector.substr(colon + 1);
  return !rule->operation.empty();
}

void Rules::Add(const Rule& rule) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rules.push_back(rule);
}

bool Rules::Take(const RequestKind& kind, Rule::Type type, Rule* taken) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto rule = m_rules.begin(); rule != m_rules.end(); ++rule) {
    if (rule->type != type || !Matches(*rule, kind)) continue;
    *taken = *rule;
    // The rule is copied before its count drops; a rule given a count of 0 or less still applies
    // once before it is erased.
    if (--rule->count <= 0) m_rules.erase(rule);
    return true;
  }
  return false;
}

void Rules::Stall(const std::function<bool()>& exiting) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Waiting ends once the generation differs from this snapshot, so only a release made after the
  // stall began frees it. The notify wakes WaitStalled.
  const unsigned generation = m_release_generation;
  ++m_stalled;
  m_changed.notify_all();
  // The file system's loop joins its workers at exit, so a stalled request
  // must notice the exit by itself.
  while (m_release_generation == generation && !exiting()) {
    // Waking every 100 ms lets exiting() be checked even when no notification comes.
    m_changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  --m_stalled;
}

void Rules::Release() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_release_generation;
  // Dropping the unused stall rules keeps released requests from stalling again on them.
  m_rules.remove_if([](const Rule& rule) { return rule.type == Rule::kStall; });
  m_changed.notify_all();
}

void Rules::ReleaseStalled() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_release_generation;
  m_changed.notify_all();
}

bool Rules::WaitStalled(int count) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Returns false if fewer than count requests are stalled after 10 seconds.
  return m_changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return m_stalled >= count; });
}

void Rules::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rules.clear();
}

std::string Rules::Dump() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string text = "stalled " + std::to_string(m_stalled) + "\n";
  for (const Rule& rule : m_rules) {
    text += std::string("rule ") + TypeName(rule.type) + " " +
            (rule.where.empty() ? "" : rule.where + ":") + rule.operation +
            " count=" + std::to_string(rule.count) + "\n";
  }
  return text;
}

RequestLog::RequestLog(const std::string& file_name) : m_file_name(file_name) {}

void RequestLog::Add(const std::string& where, const std::string& request) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.emplace_back(where, request);
  if (m_file_name.empty()) return;
  std::string line = where + " ";
  for (char c : request) {
    if (c == '\n') line += "\\n";
    else if (c == '\\') line += "\\\\";
    else line += c;
  }
  // The file is opened and closed for each request. Escaping newlines and backslashes keeps a
  // request on one line: "a\nb" is written as the characters a\nb.
  std::ofstream(m_file_name, std::ios::app | std::ios::binary) << line << '\n';
}

std::string RequestLog::Encoded() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string text;
  for (const auto& entry : m_entries) {
    // The length prefix lets a reader split requests that themselves contain newlines.
    text += entry.first + " " + std::to_string(entry.second.size()) + "\n" +
            entry.second + "\n";
  }
  return text;
}

void RequestLog::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.clear();
}

}  // namespace nss_standin
