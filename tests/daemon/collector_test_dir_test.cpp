// The test collector over a real directory: what a pass queues, and that a
// restart runs exactly one scan thread.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/test_collector.h"
#include "nss/policy/conf_holder.h"
#include "policy/support/policy_log.h"
#include "protocols/support/scan_test_support.h"

namespace quvex {
namespace {

using test_support::ScopedEnv;

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                  const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  }
  return out;
}

// Suspend returns once the scan thread has left, which it does only at the
// sleep after a whole pass; a long period makes every Start one pass.
TEST(TestCollectServiceTest, APassQueuesTheNonEmptyRegularFiles) {
  test_support::ScratchDir root;
  const std::string dir = root / "watched";
  boost::filesystem::create_directories(dir + "/subdir");
  test_support::WriteWholeFile(dir + "/a", "12345");
  test_support::WriteWholeFile(dir + "/empty", "");
  test_support::WriteWholeFile(dir + "/subdir/deep", "x");
  ASSERT_EQ(0, ::symlink((dir + "/a").c_str(), (dir + "/link").c_str()));
  ASSERT_EQ(0, ::symlink((dir + "/none").c_str(), (dir + "/dangling").c_str()));
  ScopedEnv check_dir("QX_CHECK_DIR", dir.c_str());
  ScopedEnv period("QX_CHECK_PERIOD", "3600");

  nss::ConfHolder conf;  // the directory is a "volume" below the mount dir
  conf.m_nss_volumes_mount_dir = root.Path() + "/";
  const nss::check_queue_t queue = nss::CheckQueue::Create();
  test_support::SyslogCapture log;
  nss::TestCollectService collector(queue);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    collector.Start(&conf);
    EXPECT_TRUE(collector.Suspend(20));
    EXPECT_EQ(2u, queue->Size());  // the second pass finds both still waiting
  }
  const std::vector<std::string> debug = test_support::PolicyLogMessages(log, "DEBUG");
  EXPECT_EQ(std::vector<std::string>({"Add to queue: [" + dir + "/a] size=5",
                                      "Add to queue: [" + dir + "/link] size=5"}),
            Sorted(Matching(debug, "Add to queue: ")));
  EXPECT_EQ(std::vector<std::string>({"Already in queue: [" + dir + "/a] size=5",
                                      "Already in queue: [" + dir + "/link] size=5"}),
            Sorted(Matching(debug, "Already in queue: ")));
  const std::string start = "Start check '" + dir + "' directory..";
  EXPECT_EQ(std::vector<std::string>({start, start}),
            Matching(test_support::PolicyLogMessages(log, "INFO"), "Start check"));
}

// A relative QX_CHECK_DIR makes every request's constructor throw: each pass
// ends with the loop's ERROR line, and the passes go on (period 0: at once).
TEST(TestCollectServiceTest, AFailedPassIsLoggedAndTheNextOneComes) {
  test_support::ScratchDir root;
  test_support::WriteWholeFile(root / "a", "1");
  const std::string relative =
      boost::filesystem::relative(root.Path(), boost::filesystem::current_path()).string();
  ScopedEnv check_dir("QX_CHECK_DIR", relative.c_str());
  ScopedEnv period("QX_CHECK_PERIOD", "0");
  nss::ConfHolder conf;
  test_support::SyslogCapture log;
  nss::TestCollectService collector(nss::CheckQueue::Create());
  collector.Start(&conf);
  const std::string failed =
      "processor: CheckRequest: wrong filename '" + relative + "/a'";
  for (int waited_ms = 0;
       waited_ms < 20000 && test_support::PolicyLogMessages(log, "ERROR").size() < 3;
       ++waited_ms) {
    ::usleep(1000);
  }
  EXPECT_TRUE(collector.Suspend(20));
  const std::vector<std::string> errors = test_support::PolicyLogMessages(log, "ERROR");
  ASSERT_LE(3u, errors.size());
  EXPECT_EQ(std::vector<std::string>(errors.size(), failed), errors);
}

}  // namespace
}  // namespace quvex
