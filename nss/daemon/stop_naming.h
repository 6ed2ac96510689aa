// StopNaming: the time a stop has for asking the volumes about the files it
// names unscanned, shared by everything that names them.
//
// At a stop nothing is scanned any more, but every file that was to be is
// named in the log: the rest of a listing the stop cuts short and what NSS
// recorded since the last pass, each name's readings searched first
// (name_readings.h), and the requests the queues drop, each file's existence
// asked first (check_queue.h). Every question costs the volume's latency and
// a user decides how many files there are, while a supervisor that loses
// patience with the stop ends it with SIGKILL, which names nothing: so the
// stop spends a fixed time on its questions, and names what is left
// without asking.
//
// One time for both kinds of question, not one each: the supervisor's
// patience is with the whole stop. The readings are searched first (the
// listings are named before the queues go), and that is the order that
// matters: a reading left unsearched can keep a file out of the log, an
// existence left unasked only names a file that may be gone. And a name
// whose readings were not searched for want of time is never asked about
// either, so its first reading is named even where nothing stands there,
// after the line that says why.
//
// The clock starts at the first question, so one asked later in the same
// stop has only what the earlier ones left; a question is never cut short.
//
// Thread-safety: safe for concurrent use (the collector thread searches the
// readings of a listing the stop cut short; the main thread names the rest
// once that thread has ended). m_mutex guards the deadline.
#ifndef QUVEX_NSS_DAEMON_STOP_NAMING_H_
#define QUVEX_NSS_DAEMON_STOP_NAMING_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace quvex {
namespace nss {

class StopNaming {
 public:
  typedef std::chrono::steady_clock Clock;

  // `time`: what the questions of one stop take in all.
  explicit StopNaming(std::chrono::milliseconds time) : m_time(time) {}
  StopNaming(const StopNaming&) = delete;
  StopNaming& operator=(const StopNaming&) = delete;

  // Whether time is left for one more question; the first call starts the
  // clock.
  bool TimeLeft();

  // A name was named at its first reading, its other readings not searched
  // for want of time; how many were.
  void CountUnsearched() { ++m_unsearched; }
  size_t Unsearched() const { return m_unsearched; }

 private:
  const std::chrono::milliseconds m_time;
  std::mutex m_mutex;
  std::optional<Clock::time_point> m_deadline;  // under m_mutex
  std::atomic<size_t> m_unsearched{0};
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_STOP_NAMING_H_
