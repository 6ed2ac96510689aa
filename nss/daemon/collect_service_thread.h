// CollectorThread: the one thread of a file collector and the loop it runs.
//
// The thread runs a pass at once and then one pass per period, the period
// counted from the end of the previous pass. A pass is never interrupted: an
// interruption request takes effect at the next sleep, which is the loop's
// only interruption point, so a stopped collector has always ended its pass
// where the pass chose to (no half-walked directory; a listing cut short,
// AskedToEnd, is kept in hand for the next pass). A std::exception
// that escapes a pass is logged at ERROR as "processor: " + what() and the
// loop goes on.
//
// Thread-safety: Start, StopWithin, Stop and the destructor are called by
// one thread (the main thread) only.
#ifndef QUVEX_NSS_DAEMON_COLLECT_SERVICE_THREAD_H_
#define QUVEX_NSS_DAEMON_COLLECT_SERVICE_THREAD_H_

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/thread.hpp>

namespace quvex {
namespace nss {

// Seconds between passes: QX_CHECK_PERIOD read as a decimal integer (leading
// digits count; a text without them gives 0), or `default_period` when the
// variable is unset. 0 or less means no pause between passes.
int CollectorPeriod(int default_period);

class CollectorThread : private boost::noncopyable {
 public:
  CollectorThread() = default;
  // Stop().
  ~CollectorThread();

  // Stops a thread still running from an earlier Start (waiting without a
  // limit for its pass to end), then starts a new one running `pass` with
  // the period CollectorPeriod(default_period), read by the new thread.
  // Collectors stop the thread themselves before they store what the new
  // thread will read.
  void Start(int default_period, const boost::function<void()>& pass);
  // Asks the thread to end at its next sleep and waits at most `seconds`;
  // true when no thread runs any more. May be repeated after a false.
  bool StopWithin(int seconds);
  // Asks the thread to end and waits without a limit.
  void Stop();

  // Whether the calling thread is a collector thread asked to end (by
  // StopWithin or Stop): a pass may leave what can wait for the next one,
  // since the main thread holds the check workers until the thread has ended.
  static bool AskedToEnd();

 private:
  static void Run(int default_period, const boost::function<void()>& pass);

  boost::thread m_thread;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_COLLECT_SERVICE_THREAD_H_
