// Helpers of the thread-pool tests: a gate that holds jobs until the test
// opens it, a pipe whose ends close themselves, and per-job run counters.
//
// Thread-safety: Gate and RunCounts may be used from any thread; Pipe belongs
// to the test's thread (its descriptors are read by one job each).
#ifndef QUVEX_TESTS_FRAMEWORK_SUPPORT_POOL_TEST_SUPPORT_H_
#define QUVEX_TESTS_FRAMEWORK_SUPPORT_POOL_TEST_SUPPORT_H_

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quvex {
namespace test_support {

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_open = false;
};

class Pipe {
 public:
  Pipe() {
    if (::pipe2(m_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Pipe() {
    ::close(m_fds[0]);
    ::close(m_fds[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int ReadEnd() const { return m_fds[0]; }
  int WriteEnd() const { return m_fds[1]; }
  void WriteByte() const {
    const char byte = 'x';
    if (::write(m_fds[1], &byte, 1) != 1) throw std::runtime_error("pipe write failed");
  }

 private:
  int m_fds[2];
};

// How often each numbered job ran.
class RunCounts {
 public:
  explicit RunCounts(std::size_t jobs) : m_counts(new std::atomic<int>[jobs]), m_size(jobs) {
    for (std::size_t i = 0; i < jobs; ++i) m_counts[i] = 0;
  }
  void Ran(std::size_t job) { ++m_counts[job]; ++m_total; }
  int Total() const { return m_total; }
  // Jobs that ran a number of times other than once.
  std::vector<std::size_t> NotOnce() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < m_size; ++i) {
      if (m_counts[i] != 1) out.push_back(i);
    }
    return out;
  }

 private:
  std::unique_ptr<std::atomic<int>[]> m_counts;
  std::size_t m_size;
  std::atomic<int> m_total{0};
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_FRAMEWORK_SUPPORT_POOL_TEST_SUPPORT_H_
