// QxControl on one thread: folding of repeated commands, order, clearing and
// the pipe's readability, descriptors and texts.
#include "base/qx_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "base/support/log_capture.h"

namespace quvex {
namespace base {
namespace {

bool Readable(const QxControl& control) {
  struct pollfd entry = {control.ReadDescriptor(), POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

const char kEmptyQueueText[] =
    "QxPersistentPoolManager::Maintain terminate by emty queue: thread has been canceled";

class QxControlTest : public ::testing::Test {
 protected:
  void SetUp() override { IpcLog().SetLevel(kLogDebug); }
};

TEST_F(QxControlTest, RepeatOfTheNewestCommandIsFolded) {
  test_support::SyslogCapture capture;
  QxControl control("P PoolManager::GControl");
  EXPECT_FALSE(Readable(control));
  EXPECT_TRUE(control.Send(0x101));
  EXPECT_TRUE(Readable(control));
  EXPECT_TRUE(control.Send(0x101));
  EXPECT_TRUE(capture.HasLineEndingWith(
      "QxControl(P PoolManager::GControl): skip sending 0x101: already in queue"));
  EXPECT_EQ(0x101, control.Read());
  // The folded command wrote no byte: nothing is left to wake the poller.
  EXPECT_FALSE(Readable(control));
  try {
    control.Read();
    FAIL() << "no exception";
  } catch (const QxThreadCanceled& e) {
    EXPECT_STREQ(kEmptyQueueText, e.what());
  }
}

TEST_F(QxControlTest, OnlyTheNewestEntryIsCompared) {
  QxControl control("P");
  for (int code : {0x101, 0x102, 0x101}) {
    control.Send(code);
    EXPECT_TRUE(Readable(control));
  }
  for (int code : {0x101, 0x102, 0x101}) {
    EXPECT_TRUE(Readable(control));
    EXPECT_EQ(code, control.Read());
  }
  EXPECT_FALSE(Readable(control));
}

TEST_F(QxControlTest, ClearDropsEveryCommandWithItsByte) {
  QxControl control("P");
  control.Send(0x101);
  control.Send(0x102);
  control.Send(0x10a);
  control.Clear();
  EXPECT_FALSE(Readable(control));
  EXPECT_THROW(control.Read(), QxThreadCanceled);
  control.Clear();  // an empty queue is fine
  // The same code as before the clear is queued again.
  control.Send(0x10a);
  EXPECT_EQ(0x10a, control.Read());
}

TEST_F(QxControlTest, BothEndsAreCloseOnExecAndClosedByTheDestructor) {
  const int before = test_support::OpenDescriptorCount();
  {
    QxControl control("P");
    EXPECT_EQ(before + 2, test_support::OpenDescriptorCount());
    const int rd = control.ReadDescriptor();
    EXPECT_NE(0, fcntl(rd, F_GETFD) & FD_CLOEXEC);
    // The write end is the other new descriptor; pipe2 makes them a pair.
    int cloexec_pairs = 0;
    for (int fd = 0; fd < 1024; ++fd) {
      if (fd == rd) continue;
      const int flags = fcntl(fd, F_GETFD);
      if (flags < 0) continue;
      if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY && (flags & FD_CLOEXEC) != 0) {
        struct stat a, b;
        if (fstat(fd, &a) == 0 && fstat(rd, &b) == 0 && S_ISFIFO(a.st_mode) &&
            a.st_ino == b.st_ino) {
          ++cloexec_pairs;
        }
      }
    }
    EXPECT_EQ(1, cloexec_pairs);
    control.Send(0x101);  // queued commands are dropped with the pipe
  }
  EXPECT_EQ(before, test_support::OpenDescriptorCount());
}

TEST_F(QxControlTest, LogTexts) {
  test_support::SyslogCapture capture;
  QxControl control("N");
  control.Send(0x10b);
  control.Read();
  control.Clear();
  const char* expected[] = {
      "QxControl(N): set cmd to 0x10b...",
      "QxControl: read command...",
      "QxControl(N): got cmd = 0x10b",
      "QxControl(N): clear...",
  };
  for (const char* line : expected) {
    EXPECT_TRUE(capture.HasLineEndingWith(line)) << line;
  }
}

}  // namespace
}  // namespace base
}  // namespace quvex
