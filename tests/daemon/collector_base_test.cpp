// The collector base: the choice of collector by QX_COLLECT_SERVICE and the
// filter in front of the check queue.
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/collect_service.h"
#include "nss/daemon/collect_service_thread.h"
#include "nss/daemon/nss_collector.h"
#include "nss/daemon/test_collector.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/request_origin.h"
#include "policy/support/policy_log.h"
#include "protocols/support/scan_test_support.h"

namespace quvex {
namespace {

using nss::CheckQueue;
using nss::CollectService;
using test_support::ScopedEnv;

TEST(CollectServiceTest, CreateChoosesTheCollectorByName) {
  test_support::ScratchDir dir;
  test_support::WriteWholeFile(dir / "file", "x");
  const struct {
    const char* name;
    const char* check_dir;
    // Holds either the expected collector kind or the exact text of the std::invalid_argument that
    // Create throws.
    const char* kind;  // "vfs", "test", or the error
  } cases[] = {
      {nullptr, nullptr, "vfs"},
      {"", nullptr, "vfs"},
      {"vfs", nullptr, "vfs"},
      {"VFS", nullptr, "vfs"},
      {"test", "dir", "test"},
      {"Test", "dir", "test"},
      {"nss", "dir", "unknown CollectService name: nss"},
      {"vfs ", nullptr, "unknown CollectService name: vfs "},
      {"test", nullptr, "can`t find directory name in QX_CHECK_DIR"},
      {"test", "file", "can`t find directory name in QX_CHECK_DIR"},
      {"test", "missing", "can`t find directory name in QX_CHECK_DIR"},
  };
  // The name is compared without regard to case but with its spaces, so "VFS" selects vfs and "vfs
  // " fails. An unset or empty name falls back to vfs, and test needs QX_CHECK_DIR to name an
  // existing directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "(unset)" : c.name);
    // "dir" maps to the scratch directory itself and any other name to an entry under it. "file"
    // is a regular file and "missing" does not exist, so both must be refused as a directory.
    const std::string check_dir =
        c.check_dir == nullptr ? ""
        : std::string(c.check_dir) == "dir" ? dir.Path()
                                            : dir / c.check_dir;
    // A null check_dir leaves QX_CHECK_DIR unset instead of setting it to an empty string.
    ScopedEnv env("QX_CHECK_DIR", c.check_dir == nullptr ? nullptr
                                                         : check_dir.c_str());
    try {
      const auto collector = CollectService::Create(c.name, CheckQueue::Create());
      const bool vfs = dynamic_cast<nss::VfsCollectService*>(collector.get());
      const bool test = dynamic_cast<nss::TestCollectService*>(collector.get());
      // A collector that is neither a VfsCollectService nor a TestCollectService yields "other",
      // which matches no case.
      EXPECT_EQ(c.kind, std::string(vfs ? "vfs" : test ? "test" : "other"));
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.kind, std::string(e.what()));
    }
  }
}

// CollectorPeriod returns its argument only when QX_CHECK_PERIOD is unset. Otherwise it takes the
// variable's leading integer: "12s" gives 12 and "-3" gives -3, while "abc" or "" give 0, not 7.
TEST(CollectServiceTest, ThePeriodIsTheLeadingNumberOfQxCheckPeriod) {
  const struct {
    const char* value;
    int period;
  } cases[] = {
      {nullptr, 7}, {"5", 5}, {"12s", 12}, {"0", 0}, {"abc", 0}, {"", 0}, {"-3", -3},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QX_CHECK_PERIOD", c.value);
    EXPECT_EQ(c.period, nss::CollectorPeriod(7)) << (c.value ? c.value : "(unset)");
  }
}

// The cases show the order of the checks: a size of 0 or one above the limit is skipped before the
// excluded paths are tested, so VOL1/tmp/x with size 0 logs the size line rather than
// ExcludedPaths. A size equal to the limit (1000) is queued. A limit of 0 lets any non-empty file
// through (5 << 30 = 5368709120 is queued), but an empty file is still skipped with max_size=0.
TEST(CollectServiceTest, AddRequestSkipsBySizeFirstThenByScope) {
  nss::ConfHolder conf;
  conf.m_nss_volumes_mount_dir = "/media/nss/";
  conf.m_excluded_paths = {"VOL1/tmp"};
  const nss::check_queue_t queue = CheckQueue::Create();
  CollectService collector(queue);
  // Start receives conf by pointer, and the loop later changes m_max_file_size_to_scan in place.
  // The limit-0 cases pass only because AddRequest reads the new value, so conf must outlive the
  // collector.
  collector.Start(&conf);

  const struct {
    int64_t limit;
    const char* path;
    uint64_t size;
    const char* level;
    std::string line;
  } cases[] = {
      {1000, "/media/nss/VOL1/a", 0, "INFO",
       "[/media/nss/VOL1/a] size=0; max_size=1000 -> skip check"},
      {1000, "/media/nss/VOL1/a", 1001, "INFO",
       "[/media/nss/VOL1/a] size=1001; max_size=1000 -> skip check"},
      {1000, "/media/nss/VOL1/a", 1000, "DEBUG",
       "Add to queue: [/media/nss/VOL1/a] size=1000"},
      {1000, "/media/nss/VOL1/tmp/x", 5, "INFO",
       "[/media/nss/VOL1/tmp/x] size=5 in ExcludedPaths -> skip check"},
      {1000, "/media/nss/VOL1/tmp/x", 0, "INFO",
       "[/media/nss/VOL1/tmp/x] size=0; max_size=1000 -> skip check"},
      {0, "/media/nss/VOL1/big", 5ULL << 30, "DEBUG",
       "Add to queue: [/media/nss/VOL1/big] size=5368709120"},
      {0, "/media/nss/VOL1/empty", 0, "INFO",
       "[/media/nss/VOL1/empty] size=0; max_size=0 -> skip check"},
  };
  // Counts the DEBUG cases, the only ones that enter the queue, so the queue size can be checked
  // after each request.
  size_t queued = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh capture for each case makes lines.back() the message of this request alone.
    test_support::SyslogCapture log;
    conf.m_max_file_size_to_scan = c.limit;
    collector.AddRequest(nss::request_t(new nss::CheckRequest(c.path, c.size, "u"),
                                   nss::CheckRequest::deleter()));
    if (std::string(c.level) == "DEBUG") ++queued;
    const std::vector<std::string> lines =
        test_support::PolicyLogMessages(log, c.level);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(c.line, lines.back());
    EXPECT_EQ(queued, queue->Size());
  }
}

// A request whose file a rename has moved since its event was listed: the
// size listed was that of the file the name denoted then, maybe another
// reading's. The skip goes by the file that stands at the path now, which
// the worker would scan.
class MovedFile : public nss::RequestOrigin {
 public:
  // SizeIsListed returning false tells the collector not to trust the size carried by the request.
  void FileGone(const nss::request_t&) override {}
  bool SizeIsListed() const override { return false; }
};

// Traced cases: infected.com listed at 0 is measured at 68 and queued. Listed at 2000000 it is
// measured at 68 again, under 1000, and found already queued. "empty" measures 0 and is skipped.
// "gone" cannot be measured, so its listed 2000000 stands and exceeds the limit.
TEST(CollectServiceTest, ASizeSkipGoesByTheFileThatStandsThereNow) {
  test_support::ScratchDir dir;
  const std::string volume = dir.Path() + "/";
  std::ofstream(volume + "infected.com", std::ios::binary) << std::string(68, 'x');
  std::ofstream(volume + "empty", std::ios::binary);
  nss::ConfHolder conf;
  conf.m_nss_volumes_mount_dir = volume;
  conf.m_max_file_size_to_scan = 1000;
  const nss::check_queue_t queue = CheckQueue::Create();
  CollectService collector(queue);
  collector.Start(&conf);

  const struct {
    const char* name;
    uint64_t listed;
    const char* level;
    std::string line;
  } cases[] = {
      {"infected.com", 0, "DEBUG", "Add to queue: [" + volume + "infected.com] size=68"},
      {"infected.com", 2000000, "DEBUG", "Already in queue: [" + volume + "infected.com] size=68"},
      {"empty", 0, "INFO", "[" + volume + "empty] size=0; max_size=1000 -> skip check"},
      {"gone", 2000000, "INFO", "[" + volume + "gone] size=2000000; max_size=1000 -> skip check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test_support::SyslogCapture log;
    const nss::request_t request(new nss::CheckRequest(volume + c.name, c.listed, "u"),
                                 nss::CheckRequest::deleter());
    request->m_origin = std::make_shared<MovedFile>();
    collector.AddRequest(request);
    const std::vector<std::string> lines = test_support::PolicyLogMessages(log, c.level);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(c.line, lines.back());
  }
  // The second infected.com request is reported as already queued and adds nothing.
  EXPECT_EQ(1u, queue->Size());
}

}  // namespace
}  // namespace quvex
