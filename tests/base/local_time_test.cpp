// Local-time conversions and fork(): the C library converts under a lock of
// its own, which a child forked while another thread converted would find
// held for good. The conversions of the programs share one lock that every
// fork takes first.
#include "base/qx_local_time.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quvex {
namespace base {
namespace {

TEST(LocalTimeFork, ChildrenForkedDuringAnotherThreadsConversionsConvertToo) {
  std::atomic<bool> stop(false);
  std::atomic<int> conversions(0);
  // Nothing here allocates: the sanitizers' allocators are not fork-safe.
  std::thread converter([&] {
    struct tm parts;
    for (; !stop; ++conversions) LocalTime(time(nullptr), &parts);
  });
  while (conversions < 1000) std::this_thread::yield();
  std::vector<int> failed;
  for (int i = 0; i < 20; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(5);  // a child that hangs ends by the signal
      struct tm parts;
      ::_exit(LocalTime(time(nullptr), &parts) ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      failed.push_back(status);
    }
  }
  stop = true;
  converter.join();
  EXPECT_TRUE(failed.empty()) << "child statuses " << ::testing::PrintToString(failed);
}

TEST(LocalTimeText, IsTheCtimeLine) {
  const time_t when = 1797284831;
  char expected[64];
  ASSERT_NE(nullptr, ctime_r(&when, expected));
  EXPECT_EQ(expected, CtimeText(when));
}

}  // namespace
}  // namespace base
}  // namespace quvex
