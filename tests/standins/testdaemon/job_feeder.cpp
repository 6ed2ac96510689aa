// JobFeeder: following the jobs file, parking for reloads.
#include "job_feeder.h"

#include <chrono>
#include <fstream>

namespace testdaemon {

JobFeeder::JobFeeder(const TestConf& conf, Submit submit) : m_conf(conf), m_submit(std::move(submit)) {}

// The stop flag is set under the lock and both of Loop's waits are woken; the join happens outside
// the lock so the thread can take it and see m_stop.
JobFeeder::~JobFeeder() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    m_cond.notify_all();
  }
  if (m_thread.joinable()) m_thread.join();
}

void JobFeeder::Start() {
  if (!m_thread.joinable()) m_thread = std::thread(&JobFeeder::Loop, this);
}

// Returns true at once when no thread runs, since then nothing reads the configuration. Otherwise
// it waits up to `seconds` for Loop to set m_parked and returns false on timeout, with m_suspend
// left set.
bool JobFeeder::Suspend(int seconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_suspend = true;
  m_cond.notify_all();
  if (!m_thread.joinable()) return true;
  return m_cond.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_parked; });
}

bool JobFeeder::Resume() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_suspend = false;
  m_cond.notify_all();
  return true;
}

void JobFeeder::Loop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop) {
    if (m_suspend) {
      m_parked = true;
      m_cond.notify_all();
      m_cond.wait(lock, [this] { return !m_suspend || m_stop; });
      m_parked = false;
      continue;
    }
    // The path is copied under the lock, so the configuration is never read while the thread is
    // parked; the file itself is read unlocked so that Suspend does not wait out a slow pass.
    const std::string path = m_conf.m_jobs_file;
    lock.unlock();
    if (path != m_path) {
      m_path = path;
      m_offset = 0;
    }
    if (!path.empty()) TakeNewLines(path);
    lock.lock();
    m_cond.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_stop || m_suspend; });
  }
}

void JobFeeder::TakeNewLines(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return;
  file.seekg(m_offset);
  std::string line;
  while (std::getline(file, line)) {
    // A line that ends at eof has no newline yet; it is not counted, so the next pass reads it
    // again from the same offset.
    if (file.eof()) break;  // an incomplete last line: take it next time
    m_offset += static_cast<long long>(line.size()) + 1;
    if (!line.empty()) m_submit(line);
  }
}

}  // namespace testdaemon
