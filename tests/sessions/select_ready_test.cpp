// The readiness wait and the maintain thread.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "ipc/sessions/maintain_thread.h"
#include "ipc/sessions/qx_ready.h"
#include "sessions/support/log_capture.h"
#include "sessions/support/session_helpers.h"

namespace quvex {
namespace ipc {
namespace {

// Pipe's read end fds[0] turns readable once Fill has written one byte to fds[1]. Both ends are
// closed on destruction.
struct Pipe {
  Pipe() { EXPECT_EQ(0, ::pipe(fds)); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Fill() { ASSERT_EQ(1, ::write(fds[1], "x", 1)); }
  int fds[2];
};

// The entry holds the descriptor, the wanted events, revents cleared to 0 and a null last member.
// POLLHUP is asked for too, so a closed writer also ends the wait.
QxEventEntry Readable(int fd) {
  return QxEventEntry{fd, static_cast<short>(POLLIN | POLLHUP), 0, nullptr};
}

// SelectReady returns the index of the first entry with events. Entries 1 and 2 both hold a byte,
// but it returns 1 and only entry 1 gets revents set. Entry 2 stays 0.
TEST(SelectReadyTest, ReportsTheFirstReadyEntryOnly) {
  Pipe idle, second, third;
  second.Fill();
  third.Fill();
  QxEventList list{Readable(idle.fds[0]), Readable(second.fds[0]),
                   Readable(third.fds[0])};
  EXPECT_EQ(1u, SelectReady(list, boost::posix_time::pos_infin));
  EXPECT_EQ(POLLIN, list[1].revents);
  EXPECT_EQ(0, list[2].revents);
}

// The log line carries the number of entries waited on and the timeout in the boost duration form
// 00:00:00.300000. The elapsed check allows 50 ms of slack below 300.
TEST(SelectReadyTest, TimesOutAndLogsTheDuration) {
  base::IpcLog().SetLevel(base::kLogDebug);
  test::LogCapture::Start();
  Pipe idle;
  QxEventList list{Readable(idle.fds[0])};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kSelectTimedOut,
            SelectReady(list, boost::posix_time::milliseconds(300)));
  EXPECT_GE(test::ElapsedMs(start), 250);
  EXPECT_TRUE(test::LogCapture::Contains(
      "::SelectReady: waiting for 1 connections is timed out "
      "(timeout=00:00:00.300000)"))
      << test::LogCapture::Dump();
  // Below one millisecond: no wait at all.
  EXPECT_EQ(kSelectTimedOut,
            SelectReady(list, boost::posix_time::microseconds(500)));
}

// Both ends are closed before the wait, so fds[0] refers to no open descriptor. poll flags it
// POLLNVAL, and SelectReady returns index 0 at once instead of waiting 5 s.
TEST(SelectReadyTest, ClosedDescriptorCountsAsReady) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  ::close(fds[0]);
  ::close(fds[1]);
  QxEventList list{Readable(fds[0])};
  EXPECT_EQ(0u, SelectReady(list, boost::posix_time::seconds(5)));
  EXPECT_EQ(POLLNVAL, list[0].revents);
}

// An empty list throws QxParameterError instead of waiting out the timeout.
TEST(SelectReadyTest, EmptyListIsRefused) {
  QxEventList list;
  try {
    SelectReady(list, boost::posix_time::seconds(1));
    FAIL();
  } catch (const base::QxParameterError& e) {
    EXPECT_STREQ(
        "::SelectReady: the 'connections for waiting' parameter is invalid",
        e.what());
  }
}

// Maintain counts its call and then always throws. Mode 0 throws QxThreadCanceled, mode 1 throws
// std::runtime_error, and any other mode throws an int, so each mode reaches a different catch of
// the maintain thread.
class CountingPool : public QxIfMaintainedPool {
 public:
  explicit CountingPool(int mode) : m_mode(mode) {}
  void Maintain() override {
    ++calls;
    if (m_mode == 0) throw base::QxThreadCanceled("test");
    if (m_mode == 1) throw std::runtime_error("broken loop");
    throw 7;
  }
  std::atomic<int> calls{0};

 private:
  int m_mode;
};

// Each thread is built and destroyed inside the inner block, and every mode leaves calls at 1. So
// any exception ends the loop after one pass. Cancellation logs a stop line. Other exceptions log
// the tag with the message, or 'unknown' for an exception not derived from std::exception.
TEST(MaintainThreadTest, EndsQuietlyOrWithAFatalLine) {
  base::IpcLog().SetLevel(base::kLogDebug);
  test::LogCapture::Start();
  for (int mode : {0, 1, 2}) {
    CountingPool pool(mode);
    { QxMaintainThread thread(&pool, "(Test)"); }
    EXPECT_EQ(1, pool.calls);
  }
  EXPECT_TRUE(test::LogCapture::Contains("QxMaintainThread: catch stop thread"));
  EXPECT_TRUE(test::LogCapture::Contains(
      "(Test) MaintainThread::run exception(broken loop)"));
  EXPECT_TRUE(test::LogCapture::Contains(
      "(Test) MaintainThread::run exception(unknown)"));
}

// A null pool throws QxParameterError from the constructor.
TEST(MaintainThreadTest, NullPoolIsRefused) {
  EXPECT_THROW(QxMaintainThread(nullptr, "x"), base::QxParameterError);
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
