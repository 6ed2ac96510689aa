// A change time read after a moment precedes it only when the change was
// made before it: never for a change made after, at any granularity a file
// system stamps with.
#include "base/qx_change_moment.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"

namespace quvex {
namespace base {
namespace {

TEST(ChangeMoment, AStampPrecedesTheMomentOnlyWhenCutToItsOwnGranularityItIsEarlier) {
  const ChangeMoment moment(timespec{1000, 123456789});
  const struct {
    const char* what;
    struct timespec stamp;
    bool precedes;
  } cases[] = {
      {"a second earlier", {999, 999999999}, true},
      {"a nanosecond earlier", {1000, 123456788}, true},
      {"the moment's own tick", {1000, 123456789}, false},
      {"later", {1000, 123456790}, false},
      {"a whole second before the moment's", {999, 0}, true},
      // A file system that stamps whole seconds stamps a change made after
      // the moment, within its second, with that second.
      {"the moment's whole second", {1000, 0}, false},
      {"a millisecond stamp before the moment's millisecond", {1000, 122000000}, true},
      {"the moment's millisecond", {1000, 123000000}, false},
      {"a 100 ns stamp before the moment's", {1000, 123456600}, true},
      {"the moment's 100 ns", {1000, 123456700}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.precedes, moment.Precedes(c.stamp)) << c.what;
  }
}

// What the kernel stamps right after the moment is read: the clock read is
// the one the kernel stamps with, never a finer one that runs ahead of it.
TEST(ChangeMoment, NoChangeMadeAfterTheMomentPrecedesIt) {
  const test_support::ScratchDir dir;
  const std::string path = dir / "file";
  test_support::WriteWholeFile(path, "data");
  for (int i = 0; i < 2000; ++i) {
    const ChangeMoment moment = ChangeMoment::Now();
    ASSERT_EQ(0, chmod(path.c_str(), i % 2 ? 0600 : 0644));
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status));
    ASSERT_FALSE(moment.Precedes(status.st_ctim)) << "change " << i;
  }
}

TEST(ChangeMoment, AChangeMadeTicksBeforeTheMomentPrecedesIt) {
  const test_support::ScratchDir dir;
  const std::string path = dir / "file";
  test_support::WriteWholeFile(path, "data");
  struct stat status;
  ASSERT_EQ(0, stat(path.c_str(), &status));
  // Far longer than a tick of the coarse clock (at most 10 ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ChangeMoment::Now().Precedes(status.st_ctim));
}

}  // namespace
}  // namespace base
}  // namespace quvex
