// A thread held inside the C library's time-zone lock (see time_zone_lock.h).
#include "base/support/time_zone_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "base/support/temp_root.h"

namespace quvex {
namespace test_support {

namespace {

// The state of a thread of this process ('S' for sleeping), from /proc.
char ThreadState(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::string::size_type end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

}  // namespace

TimeZoneLockHolder::TimeZoneLockHolder() {
  m_dir = MakeTempDir("qxtz.");
  m_fifo = m_dir + "/zone";
  if (::mkfifo(m_fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  const char* zone = std::getenv("TZ");
  m_had_zone = zone != nullptr;
  if (m_had_zone) m_zone = zone;
  ::setenv("TZ", m_fifo.c_str(), 1);
  pid_t holder = 0;
  std::atomic<bool> started(false);
  m_holder = std::thread([&] {
    holder = static_cast<pid_t>(::gettid());
    started = true;
    tzset();  // opens the FIFO under the lock and waits there for a writer
  });
  while (!started) std::this_thread::yield();
  // Asleep in the open of the FIFO, the only place it can sleep.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadState(holder) != 'S') {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("tzset never waited");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TimeZoneLockHolder::~TimeZoneLockHolder() {
  // A writer that writes nothing: the zone file reads empty, and tzset()
  // falls back to UTC and returns.
  const int writer = ::open(m_fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  m_holder.join();
  if (m_had_zone) {
    ::setenv("TZ", m_zone.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  tzset();
  ::unlink(m_fifo.c_str());
  ::rmdir(m_dir.c_str());
}

}  // namespace test_support
}  // namespace quvex
