// The NSS collector restarted again and again while files arrive and its
// passes run without pause, as reloads under load do: the main thread's
// Suspend and Start never overlap a pass's use of the volumes, and no file
// is queued twice. (Files whose events fall between the last pass and a
// restart's new epochs are dropped, as every reload drops them.)

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "framework/support/run_daemon.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/nss_collector.h"
#include "nss/policy/conf_holder.h"
#include "policy/support/nss_standin.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace test_support {
namespace {

TEST(CollectorConcurrencyTest, RestartsWhileFilesArriveQueueNothingTwice) {
  QX_SKIP_WITHOUT_FUSE();
  NssStandin standin({"VOL1"});
  ScopedEnv manage("QX_NSS_MANAGE", standin.ManageDir().c_str());
  ScopedEnv no_pause("QX_CHECK_PERIOD", "0");
  nss::ConfHolder conf;
  conf.m_nss_volumes_mount_dir = standin.VolumesDir();
  SyslogCapture log;
  const nss::check_queue_t queue = nss::CheckQueue::Create();
  nss::VfsCollectService collector(queue);
  collector.Start(&conf);

  std::atomic<bool> writing(true);
  std::set<std::string> written;
  std::thread writer([&] {
    for (int i = 0; writing; ++i) {
      const std::string path = standin.VolumePath("VOL1") + "/f" + std::to_string(i);
      std::ofstream(path, std::ios::binary) << "data";
      written.insert("Add to queue: [" + path + "] size=4");
    }
  });
  // Each restart waits for a pass since the last one to have queued a file,
  // so that every restart meets passes at work however slow the machine.
  bool passes_queued = true;
  for (int restart = 0; restart < 5 && passes_queued; ++restart) {
    const size_t before = queue->Size();
    passes_queued = WaitFor([&] { return queue->Size() > before; }, std::chrono::seconds(30));
    collector.Suspend(restart % 2 == 0 ? 0 : 20);  // timed out or not
    collector.Start(&conf);
  }
  writing = false;
  writer.join();
  ASSERT_TRUE(passes_queued) << "no file queued within 30 s of a restart";
  EXPECT_TRUE(collector.Suspend(20));

  std::vector<std::string> queued;
  for (const std::string& line : PolicyLogMessages(log, "DEBUG")) {
    if (line.compare(0, 14, "Add to queue: ") == 0) queued.push_back(line);
  }
  EXPECT_FALSE(queued.empty());
  EXPECT_EQ(queued.size(), queue->Size());
  EXPECT_EQ(queued.size(), std::set<std::string>(queued.begin(), queued.end()).size());
  for (const std::string& line : queued) {
    EXPECT_EQ(1u, written.count(line)) << line;
  }
  EXPECT_TRUE(PolicyLogMessages(log, "ERROR").empty());
}

}  // namespace
}  // namespace test_support
}  // namespace quvex
