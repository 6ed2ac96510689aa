// The NSS collector on the mounted stand-in: which volumes it follows, files
// written onto a volume reaching the queue through the filters, the exact
// requests of a restart (staying volumes kept, leaving ones listed once), a
// restart that waits for a pass in progress, and a failed start.
//
// The first pass of the scan thread runs at once; a stalled changeEventEpoch
// holds it while the test writes files into the current epoch, and with a
// long period Suspend returns right after that pass, once the pass has
// handled its listing (a Suspend cuts a listing short, as a reload does).
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "daemon/support/collect_nss.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/nss_collector.h"
#include "policy/support/policy_log.h"
#include "protocols/support/scan_test_support.h"
#include "sessions/support/test_server.h"

namespace quvex {
namespace test_support {
namespace {

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Whether the thread `tid` of this process is inside a futex wait, where a
// thread waiting for a lock, a condition or another thread's end sleeps.
bool InAFutexWait(pid_t tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(call >> number) && number == SYS_futex;
}

std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                  const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

class CollectorNssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QX_SKIP_WITHOUT_FUSE();
    m_nss.reset(new NssStandin({"VOL1", "VOL2"}));
    m_manage.reset(new ScopedEnv("QX_NSS_MANAGE", m_nss->ManageDir().c_str()));
    m_conf.m_nss_volumes_mount_dir = m_nss->VolumesDir();
  }

  std::string Vol(const std::string& volume, const std::string& name) const {
    return m_nss->VolumePath(volume) + "/" + name;
  }
  // Whether NSS is asked to remove the epoch `epoch` of `volume` within 20
  // s: the pass that listed it has handled its events by then. A Suspend
  // that came before would leave the rest of the listing to the next pass,
  // as a reload does.
  bool Removed(const std::string& volume, const std::string& epoch) const {
    const std::string removal = volume + " " + EventRequest("removeEventEpoch", epoch);
    return test::WaitUntil(
        [&] {
          const std::vector<std::string> requests = Requests(*m_nss);
          return std::find(requests.begin(), requests.end(), removal) != requests.end();
        },
        std::chrono::seconds(20));
  }

  std::unique_ptr<NssStandin> m_nss;
  std::unique_ptr<ScopedEnv> m_manage;
  ScopedEnv m_period{"QX_CHECK_PERIOD", "3600"};
  nss::ConfHolder m_conf;
  nss::check_queue_t m_queue = nss::CheckQueue::Create();
  SyslogCapture m_log;
};

TEST_F(CollectorNssTest, FilesWrittenOnAProtectedVolumeReachTheQueue) {
  m_conf.m_protected_volumes = {"VOL2", ""};
  m_conf.m_excluded_paths = {"VOL2/tmp"};
  ASSERT_EQ(0, ::mkdir(Vol("VOL2", "tmp").c_str(), 0755));
  nss::VfsCollectService collector(m_queue);
  m_nss->StallNext("VOL2:changeEventEpoch");
  collector.Start(&m_conf);
  m_nss->WaitStalled(1);
  Write(Vol("VOL2", "a.txt"), "hello");
  Write(Vol("VOL2", "empty.txt"), "");
  Write(Vol("VOL2", "tmp/x.txt"), "excluded");
  Write(Vol("VOL1", "b.txt"), "not protected");
  m_nss->Release();
  ASSERT_TRUE(Removed("VOL2", "1"));
  EXPECT_TRUE(collector.Suspend(20));

  EXPECT_EQ(1u, m_queue->Size());
  const std::vector<std::string> debug = PolicyLogMessages(m_log, "DEBUG");
  EXPECT_EQ(std::vector<std::string>(
                {"Add to queue: [" + Vol("VOL2", "a.txt") + "] size=5"}),
            Matching(debug, "Add to queue: "));
  const std::vector<std::string> info = PolicyLogMessages(m_log, "INFO");
  EXPECT_EQ(std::vector<std::string>(
                {"[" + Vol("VOL2", "empty.txt") + "] size=0; max_size=0 -> skip check",
                 "[" + Vol("VOL2", "tmp/x.txt") + "] size=8 in ExcludedPaths -> skip check"}),
            Matching(info, " -> skip check"));
  EXPECT_TRUE(Matching(info, "to protection list").empty());
  EXPECT_EQ("", m_nss->CurrentEpoch("VOL1"));  // no volume made for it
}

// Files written while passes follow each other without pause: every file
// reaches the queue exactly once, whichever epoch its event fell into. (Their
// order is NSS's: the stand-in records a file when the kernel releases it,
// which may come after the next file's release; the order of one listing is
// kept, as the file-event table shows.)
TEST_F(CollectorNssTest, FilesWrittenDuringPassesAreQueuedExactlyOnce) {
  const int kFiles = 200;
  ScopedEnv no_pause("QX_CHECK_PERIOD", "0");
  m_conf.m_protected_volumes = {"VOL1"};
  nss::VfsCollectService collector(m_queue);
  collector.Start(&m_conf);
  std::vector<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = Vol("VOL1", "f" + std::to_string(i));
    Write(path, "data");
    expected.push_back("Add to queue: [" + path + "] size=4");
  }
  for (int waited_ms = 0; waited_ms < 20000 && m_queue->Size() < kFiles; ++waited_ms) {
    ::usleep(1000);
  }
  EXPECT_TRUE(collector.Suspend(20));
  std::vector<std::string> queued =
      Matching(PolicyLogMessages(m_log, "DEBUG"), "Add to queue: ");
  std::sort(expected.begin(), expected.end());
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(expected, queued);
  EXPECT_EQ(std::vector<std::string>(), PolicyLogMessages(m_log, "ERROR"));
}

// The mount directory of the volumes is a directory of links here, so that
// it can hold a regular file beside them.
TEST_F(CollectorNssTest, WithoutProtectedVolumesEveryDirectoryOfTheMountDirIsOne) {
  ScratchDir mount;
  ASSERT_EQ(0, ::symlink(m_nss->VolumePath("VOL1").c_str(), (mount / "VOL1").c_str()));
  ASSERT_EQ(0, ::symlink(m_nss->VolumePath("VOL2").c_str(), (mount / "VOL2").c_str()));
  WriteWholeFile(mount / "file", "x");
  m_conf.m_nss_volumes_mount_dir = mount.Path() + "/";
  {
    nss::VfsCollectService collector(m_queue);
    collector.Start(&m_conf);
    EXPECT_TRUE(collector.Suspend(20));
    EXPECT_NE("", m_nss->CurrentEpoch("VOL1"));
    EXPECT_NE("", m_nss->CurrentEpoch("VOL2"));
  }
  std::vector<std::string> added =
      Matching(PolicyLogMessages(m_log, "INFO"), "to protection list");
  std::sort(added.begin(), added.end());
  EXPECT_EQ(std::vector<std::string>(
                {"Add VOL1 to protection list", "Add VOL2 to protection list"}),
            added);
  EXPECT_EQ("", m_nss->CurrentEpoch("VOL1"));  // removed at destruction
  EXPECT_EQ("", m_nss->CurrentEpoch("VOL2"));
}

// A restart keeps the volume that stays configured with its epoch, so the
// file written before it is listed by the next pass; the volume that leaves
// the configuration gets a last pass, which queues its file, and then goes.
TEST_F(CollectorNssTest, ARestartKeepsAStayingVolumeAndListsALeavingOneOnce) {
  m_conf.m_protected_volumes = {"VOL1", "VOL2"};
  {
    nss::VfsCollectService collector(m_queue);
    collector.Start(&m_conf);  // epochs 1; the first pass: 1 closed, 2 current
    EXPECT_TRUE(collector.Suspend(20));
    Write(Vol("VOL1", "stays.txt"), "1");
    Write(Vol("VOL2", "leaves.txt"), "22");
    m_nss->ClearRequests();
    m_conf.m_protected_volumes = {"VOL1"};
    collector.Start(&m_conf);
    ASSERT_TRUE(Removed("VOL1", "2"));
    EXPECT_TRUE(collector.Suspend(20));
    EXPECT_EQ("3", m_nss->CurrentEpoch("VOL1"));
    EXPECT_EQ("", m_nss->CurrentEpoch("VOL2"));
    m_nss->ClearRequests();
  }
  std::vector<std::string> queued =
      Matching(PolicyLogMessages(m_log, "DEBUG"), "Add to queue: ");
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(std::vector<std::string>(
                {"Add to queue: [" + Vol("VOL1", "stays.txt") + "] size=1",
                 "Add to queue: [" + Vol("VOL2", "leaves.txt") + "] size=2"}),
            queued);
  // Destruction, as at shutdown, closes and lists the current epoch only to
  // name its files, then removes it and the one the change opened.
  EXPECT_EQ(std::vector<std::string>({"VOL1 " + EventRequest("changeEventEpoch", "3"),
                                      "VOL1 " + EventRequest("listFileEvents", "3"),
                                      "VOL1 " + EventRequest("removeEventEpoch", "3"),
                                      "VOL1 " + EventRequest("removeEventEpoch", "4")}),
            Requests(*m_nss));
  EXPECT_EQ("", m_nss->CurrentEpoch("VOL1"));
  EXPECT_TRUE(m_nss->ClosedEpochs("VOL1").empty());
  EXPECT_TRUE(m_nss->ClosedEpochs("VOL2").empty());
  EXPECT_TRUE(PolicyLogMessages(m_log, "ERROR").empty());
}

// A leaving volume has no next pass to make up for a failed request: its
// last pass is repeated, and one failed reply loses none of its files.
TEST_F(CollectorNssTest, ALeavingVolumeMeetingAFailedReplyStillQueuesItsFiles) {
  const struct {
    const char* fault;
    std::function<void(const NssStandin&)> inject;
  } cases[] = {
      {"listing refused", [](const NssStandin& nss) { nss.FailNext("VOL2:listFileEvents", -5, "busy"); }},
      {"change carried out, reply lost",
       [](const NssStandin& nss) { nss.LoseReplyNext("VOL2:changeEventEpoch", "eio"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    m_log.Clear();
    m_queue = nss::CheckQueue::Create();  // the last case's file is still waiting in the old one
    m_conf.m_protected_volumes = {"VOL1", "VOL2"};
    nss::VfsCollectService collector(m_queue);
    collector.Start(&m_conf);
    EXPECT_TRUE(collector.Suspend(20));
    Write(Vol("VOL2", "leaves.txt"), "22");
    c.inject(*m_nss);
    m_conf.m_protected_volumes = {"VOL1"};
    collector.Start(&m_conf);
    EXPECT_TRUE(collector.Suspend(20));
    EXPECT_EQ(0, m_nss->PendingRules());
    EXPECT_EQ(std::vector<std::string>({"Add to queue: [" + Vol("VOL2", "leaves.txt") + "] size=2"}),
              Matching(PolicyLogMessages(m_log, "DEBUG"), "Add to queue: "));
    EXPECT_TRUE(m_nss->ClosedEpochs("VOL2").empty());
  }
}

// A volume that joins the configuration at a reload is made while the daemon
// runs: a failed Start would end the daemon, dropping the files already
// queued. One failed reply to its creation is met by making it again.
TEST_F(CollectorNssTest, AJoiningVolumeMeetingAFailedReplyIsMadeAllTheSame) {
  const struct {
    const char* fault;
    std::function<void(const NssStandin&)> inject;
  } cases[] = {
      {"listing refused", [](const NssStandin& nss) { nss.FailNext("VOL2:listEpochs", -5, "busy"); }},
      {"reset refused", [](const NssStandin& nss) { nss.FailNext("VOL2:resetEventList", -5, "busy"); }},
      {"start carried out, reply lost",
       [](const NssStandin& nss) { nss.LoseReplyNext("VOL2:startEventEpoch", "cut"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    m_log.Clear();
    m_queue = nss::CheckQueue::Create();  // the last case's file is still waiting in the old one
    m_conf.m_protected_volumes = {"VOL1"};
    nss::VfsCollectService collector(m_queue);
    collector.Start(&m_conf);
    EXPECT_TRUE(collector.Suspend(20));
    c.inject(*m_nss);
    m_conf.m_protected_volumes = {"VOL1", "VOL2"};
    EXPECT_NO_THROW(collector.Start(&m_conf));
    EXPECT_TRUE(collector.Suspend(20));
    EXPECT_EQ(0, m_nss->PendingRules());
    EXPECT_EQ(1u, PolicyLogMessages(m_log, "ERROR").size());
    Write(Vol("VOL2", "joined.txt"), "22");
    EXPECT_NO_THROW(collector.Start(&m_conf));
    EXPECT_TRUE(test::WaitUntil([&] { return m_queue->Size() == 1; }, std::chrono::seconds(20)));
    EXPECT_TRUE(collector.Suspend(20));
    EXPECT_EQ(std::vector<std::string>({"Add to queue: [" + Vol("VOL2", "joined.txt") + "] size=2"}),
              Matching(PolicyLogMessages(m_log, "DEBUG"), "Add to queue: "));
  }
}

// The exact requests of that restart: nothing for the staying volume but its
// next pass; the leaving one's pass and the removal of its new epoch.
TEST_F(CollectorNssTest, TheRequestsOfARestartThatDropsAVolume) {
  m_conf.m_protected_volumes = {"VOL1", "VOL2"};
  nss::VfsCollectService collector(m_queue);
  collector.Start(&m_conf);
  EXPECT_TRUE(collector.Suspend(20));
  m_nss->ClearRequests();
  m_conf.m_protected_volumes = {"VOL1"};
  collector.Start(&m_conf);
  EXPECT_TRUE(collector.Suspend(20));
  EXPECT_EQ(std::vector<std::string>(
                {"VOL2 " + EventRequest("changeEventEpoch", "2"),
                 "VOL2 " + EventRequest("listFileEvents", "2"),
                 "VOL2 " + EventRequest("removeEventEpoch", "2"),
                 "VOL2 " + EventRequest("removeEventEpoch", "3"),
                 "VOL1 " + EventRequest("changeEventEpoch", "2"),
                 "VOL1 " + EventRequest("listFileEvents", "2"),
                 "VOL1 " + EventRequest("removeEventEpoch", "2")}),
            Requests(*m_nss));
}

// A volume whose mount directory changed is another volume: the old one is
// listed once and goes before the new one starts afresh (whose reset of the
// event list would otherwise drop the old one's events).
TEST_F(CollectorNssTest, AVolumeUnderAnotherMountDirectoryIsMadeAfresh) {
  ScratchDir mount;
  ASSERT_EQ(0, ::symlink(m_nss->VolumePath("VOL1").c_str(), (mount / "VOL1").c_str()));
  m_conf.m_protected_volumes = {"VOL1"};
  nss::VfsCollectService collector(m_queue);
  collector.Start(&m_conf);
  EXPECT_TRUE(collector.Suspend(20));
  Write(Vol("VOL1", "old.txt"), "1");
  m_nss->ClearRequests();
  m_conf.m_nss_volumes_mount_dir = mount.Path() + "/";
  collector.Start(&m_conf);
  EXPECT_TRUE(collector.Suspend(20));
  EXPECT_EQ("VOL1 " + EventRequest("changeEventEpoch", "2"), Requests(*m_nss).front());
  EXPECT_EQ(std::vector<std::string>(
                {"Add to queue: [" + Vol("VOL1", "old.txt") + "] size=1"}),
            Matching(PolicyLogMessages(m_log, "DEBUG"), "Add to queue: "));
  EXPECT_TRUE(PolicyLogMessages(m_log, "ERROR").empty());
}

// A Suspend that runs out leaves the pass going; the next Start waits for it
// before it touches the volumes, so the pass's last request comes before the
// restart's first (those of the joining volume, which Start makes itself).
// The pass is let go once the restart waits: it is then asleep in a futex
// wait (for the collector thread's end), while one that does not wait goes
// on to the joining volume's requests.
TEST_F(CollectorNssTest, AStartWaitsForAPassThatASuspendDidNotStop) {
  m_conf.m_protected_volumes = {"VOL1"};
  nss::ConfHolder joined;  // the held pass still reads m_conf
  joined.m_nss_volumes_mount_dir = m_conf.m_nss_volumes_mount_dir;
  joined.m_protected_volumes = {"VOL1", "VOL2"};
  nss::VfsCollectService collector(m_queue);
  m_nss->StallNext("VOL1:listFileEvents");
  collector.Start(&m_conf);
  m_nss->WaitStalled(1);
  EXPECT_FALSE(collector.Suspend(0));
  std::atomic<pid_t> restarter{0};
  std::atomic<bool> restarted{false};
  std::string failure;
  std::thread restart([&] {
    restarter = static_cast<pid_t>(::syscall(SYS_gettid));
    try {
      collector.Start(&joined);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    restarted = true;
  });
  EXPECT_TRUE(test::WaitUntil(
      [&] { return restarted || (restarter != 0 && InAFutexWait(restarter)); },
      std::chrono::seconds(20)));
  EXPECT_FALSE(restarted) << "the restart returned while the pass was held";
  m_nss->Release();
  restart.join();
  EXPECT_EQ("", failure);
  EXPECT_TRUE(collector.Suspend(20));
  std::vector<std::string> requests = Requests(*m_nss);
  requests.resize(std::min<size_t>(requests.size(), 11));
  EXPECT_EQ(std::vector<std::string>({"VOL1 " + EventRequest("listEpochs"),
                                      "VOL1 " + EventRequest("resetEventList"),
                                      "VOL1 " + EventRequest("startEventEpoch"),
                                      "VOL1 " + EventRequest("changeEventEpoch", "1"),
                                      "VOL1 " + EventRequest("listFileEvents", "1"),
                                      "VOL1 " + EventRequest("removeEventEpoch", "1"),
                                      "VOL2 " + EventRequest("listEpochs"),
                                      "VOL2 " + EventRequest("resetEventList"),
                                      "VOL2 " + EventRequest("startEventEpoch"),
                                      "VOL1 " + EventRequest("changeEventEpoch", "2"),
                                      "VOL1 " + EventRequest("listFileEvents", "2")}),
            requests);
}

TEST_F(CollectorNssTest, AVolumeThatCannotBeMadeFailsTheStart) {
  m_conf.m_protected_volumes = {"VOL1", "NOVOL", "VOL2"};
  {
    nss::VfsCollectService collector(m_queue);
    try {
      collector.Start(&m_conf);
      ADD_FAILURE() << "started";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ("wrong NSSVolumesMountDir or ProtectedVolumes: [" + m_nss->VolumesDir() +
                    "NOVOL] is not a directory",
                std::string(e.what()));
    }
    EXPECT_EQ("1", m_nss->CurrentEpoch("VOL1"));  // made before the failure
    EXPECT_EQ("", m_nss->CurrentEpoch("VOL2"));
    EXPECT_TRUE(collector.Suspend(0));  // no scan thread
    for (const std::string& request : Requests(*m_nss)) {
      EXPECT_EQ(std::string::npos, request.find("changeEventEpoch"));  // so no pass
    }
    m_nss->ClearRequests();
  }
  // The volume made goes with the collector, as at a stop.
  EXPECT_EQ(std::vector<std::string>({"VOL1 " + EventRequest("changeEventEpoch", "1"),
                                      "VOL1 " + EventRequest("listFileEvents", "1"),
                                      "VOL1 " + EventRequest("removeEventEpoch", "1"),
                                      "VOL1 " + EventRequest("removeEventEpoch", "2")}),
            Requests(*m_nss));
  EXPECT_EQ("", m_nss->CurrentEpoch("VOL1"));
}

}  // namespace
}  // namespace test_support
}  // namespace quvex
