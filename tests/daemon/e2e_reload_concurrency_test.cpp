// The daemon as a process under load: reloads and shutdowns while files keep
// arriving, workers are held inside slow scans or the collector inside a slow
// NSS call. No crash, no hang, every file written before a reload scanned
// exactly once (or, at shutdown, dropped unscanned).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/support/e2e_scene.h"

namespace quvex {
namespace {

using test_support::E2eScene;

// Files holding the marker take quvexd a while: workers sit in their scan
// exchange when a signal comes.
const char kSlowRule[] = "SLOW delay_ms=150";

// The paths of the requests the collector queued, from its DEBUG lines.
std::vector<std::string> Queued(const E2eScene& scene) {
  std::vector<std::string> paths;
  const std::string prefix = "Add to queue: [";
  for (const std::string& message : scene.Messages("DEBUG")) {
    if (message.compare(0, prefix.size(), prefix) != 0) continue;
    paths.push_back(message.substr(prefix.size(), message.find("] size=") - prefix.size()));
  }
  return paths;
}

std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

TEST(E2eReloadTest, ReloadsWhileFilesArriveScanEveryQueuedRequestOnce) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.scanner_rules = {kSlowRule};
  options.config = {"NSS/CheckPoolOptions=2-6"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  std::atomic<bool> writing(true);
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      scene.Write("f" + std::to_string(i), "SLOW " + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    writing = false;
  });
  // Each reload changes the pool: smaller, larger, with protocol logging.
  const std::vector<std::vector<std::string>> reloads = {
      {"NSS/CheckPoolOptions=1-2"},
      {"NSS/CheckPoolOptions=3-8", "Logging/LogProtocol=yes"},
      {"NSS/CheckPoolOptions=1-1"},
  };
  int banners = 1;
  for (const auto& config : reloads) {
    scene.ChangeConfig(config);
    daemon->Signal(SIGHUP);
    ++banners;
    ASSERT_TRUE(scene.WaitForMessage("INFO", "Quvex (R) NSS v6.0.2.2 started.", banners))
        << scene.Digest();
  }
  writer.join();
  EXPECT_FALSE(writing);

  // A file written after the last reload is found; then every request queued
  // at any time has been scanned, once.
  scene.Write("last", "SLOW last");
  ASSERT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol("last") + "] size=9 - ok"))
      << scene.Digest();
  ASSERT_TRUE(test_support::E2eWaitFor([&] {
    return scene.ScanRequests().size() >= Queued(scene).size();
  }));
  daemon->Signal(SIGTERM);
  const test_support::E2eExit end = daemon->Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  EXPECT_TRUE(scene.Messages("FATAL").empty()) << scene.Digest();
  EXPECT_EQ(Sorted(Queued(scene)), Sorted(scene.ScanRequests()));
  EXPECT_EQ(0, scene.Count("ERROR", "in processing request")) << scene.Digest();
}

// A reload that lowers the maximum trims a thread that holds a request: it
// leaves only after the reload, once its request is done, so the banner
// counts the threads that stay.
TEST(E2eReloadTest, TheBannerAfterAShrinkingReloadCountsTheThreadsThatStay) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.scanner_rules = {"SLOW delay_ms=1500"};
  options.config = {"NSS/CheckPoolOptions=2-4"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  // More requests than threads: every thread holds one while the pool is
  // held for the reload, so none can leave before the banner.
  for (int i = 0; i < 8; ++i) scene.Write("f" + std::to_string(i), "SLOW " + std::to_string(i));
  ASSERT_TRUE(test_support::E2eWaitFor([&] { return scene.ScanRequests().size() >= 4; }))
      << scene.Digest();

  scene.ChangeConfig({"NSS/CheckPoolOptions=2-3"});
  daemon->Signal(SIGHUP);
  const std::string banner = "Quvex (R) NSS v6.0.2.2 started. ";
  ASSERT_TRUE(scene.WaitForMessage("INFO", banner, 2)) << scene.Digest();
  std::vector<std::string> banners;
  for (const std::string& message : scene.Messages("INFO")) {
    if (message.compare(0, banner.size(), banner) != 0) continue;
    banners.push_back(message.substr(banner.size(), message.find(" Requests") - banner.size()));
  }
  EXPECT_EQ((std::vector<std::string>{"2/2 threads in pool.", "2/3 threads in pool."}), banners);
  daemon->Signal(SIGTERM);
  EXPECT_TRUE(daemon->Wait().exited);
}

TEST(E2eReloadTest, ShutdownWithBusyWorkersAndAFullQueue) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.scanner_rules = {"SLOW delay_ms=400"};
  options.config = {"NSS/CheckPoolOptions=2-2"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  for (int i = 0; i < 12; ++i) scene.Write("f" + std::to_string(i), "SLOW " + std::to_string(i));
  ASSERT_TRUE(test_support::E2eWaitFor([&] { return Queued(scene).size() >= 12; }));
  ASSERT_TRUE(test_support::E2eWaitFor([&] { return scene.ScanRequests().size() >= 2; }));
  daemon->Signal(SIGTERM);
  const test_support::E2eExit end = daemon->Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  EXPECT_TRUE(scene.Messages("FATAL").empty()) << scene.Digest();
  EXPECT_EQ("Shutdown", scene.Messages("INFO").back());

  // Every file a worker started was finished; the rest stayed queued and
  // went with the queue. Nothing was scanned twice.
  const std::vector<std::string> scans = scene.ScanRequests();
  EXPECT_LT(scans.size(), 12u);
  std::map<std::string, int> times;
  for (const std::string& path : scans) ++times[path];
  for (const auto& entry : times) EXPECT_EQ(1, entry.second) << entry.first;
  EXPECT_EQ(static_cast<int>(scans.size()), scene.Count("INFO", "- ok"));
  EXPECT_EQ(scene.Count("DEBUG", "Start processing request: "), scene.Count("INFO", "- ok"));
  EXPECT_EQ("", scene.Nss().CurrentEpoch("VOL1"));
}

// Reloads in quick succession while files arrive: the volume keeps its
// epochs across each reload, so no file falls between two of them.
TEST(E2eReloadTest, ASighupStormDuringAWriteBurstScansEveryFileOnce) {
  QX_SKIP_WITHOUT_FUSE();
  const int kFiles = 200;
  const int kReloads = 8;
  E2eScene scene;
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  std::thread writer([&] {
    for (int i = 0; i < kFiles; ++i) {
      scene.Write("f" + std::to_string(i), "clean " + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
  });
  for (int reload = 0; reload < kReloads; ++reload) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    daemon->Signal(SIGHUP);
    ASSERT_TRUE(scene.WaitForMessage("INFO", "Quvex (R) NSS v6.0.2.2 started.", reload + 2))
        << scene.Digest();
  }
  writer.join();
  ASSERT_TRUE(test_support::E2eWaitFor([&] {
    return scene.ScanRequests().size() >= static_cast<size_t>(kFiles);
  })) << scene.ScanRequests().size() << " scanned\n" << scene.Digest();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);

  std::map<std::string, int> scans;
  for (const std::string& path : scene.ScanRequests()) ++scans[path];
  EXPECT_EQ(static_cast<size_t>(kFiles), scans.size());
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(1, scans[scene.Vol("f" + std::to_string(i))]) << i;
  EXPECT_TRUE(scene.Messages("FATAL").empty()) << scene.Digest();
  EXPECT_TRUE(scene.Messages("ERROR").empty()) << scene.Digest();
}

// The collector held inside an NSS call longer than the restart timeout: the
// reload waits for it, saying so each time the timeout passes, and then
// completes; the file listed by the held call and one written after the
// reload are both scanned.
TEST(E2eReloadTest, AReloadWaitsForAHeldNssCallAndTheDaemonScansAfterwards) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene scene(E2eScene::Options{{"General/MaxTimeoutForThreadActivity=1"}, {}, {}, {}});
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  scene.Nss().StallNext("VOL1:listFileEvents");
  scene.Write("held.txt", "clean");
  scene.Nss().WaitStalled(1);
  daemon->Signal(SIGHUP);
  const std::string waiting = "connections not suspended within 1 seconds, still waiting";
  ASSERT_TRUE(scene.WaitForMessage("WARN", waiting, 2)) << scene.Digest();
  EXPECT_EQ(1, scene.Count("INFO", "Quvex (R) NSS v6.0.2.2 started."));
  scene.Nss().Release();
  ASSERT_TRUE(scene.WaitForMessage("INFO", "Quvex (R) NSS v6.0.2.2 started.", 2))
      << scene.Digest();
  scene.Write("after.txt", "clean");
  ASSERT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol("after.txt") + "] size=5 - ok"))
      << scene.Digest();
  ASSERT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol("held.txt") + "] size=5 - ok"));
  daemon->Signal(SIGTERM);
  const test_support::E2eExit end = daemon->Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  EXPECT_TRUE(scene.Messages("FATAL").empty()) << scene.Digest();
}

// A SIGTERM that arrives while a reload waits for a held NSS call is served
// as soon as the wait ends, before any reload work.
TEST(E2eReloadTest, ASigtermDuringAWaitingReloadIsServedOnceTheWaitEnds) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene scene(E2eScene::Options{{"General/MaxTimeoutForThreadActivity=1"}, {}, {}, {}});
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  scene.Nss().StallNext("VOL1:changeEventEpoch");
  scene.Nss().WaitStalled(1);
  daemon->Signal(SIGHUP);
  ASSERT_TRUE(scene.WaitForMessage("WARN", "connections not suspended within 1 seconds"))
      << scene.Digest();
  daemon->Signal(SIGTERM);
  scene.Nss().Release();
  const test_support::E2eExit end = daemon->Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  EXPECT_EQ(1, scene.Count("INFO", "catch signal SIGTERM. Going to shutdown..."));
  EXPECT_EQ(0, scene.Count("DEBUG", "going to reload configuration")) << scene.Digest();
  EXPECT_EQ(1, scene.Count("INFO", "Quvex (R) NSS v6.0.2.2 started."));
  EXPECT_TRUE(scene.Messages("FATAL").empty()) << scene.Digest();
  EXPECT_EQ("Shutdown", scene.Messages("INFO").back());
}

// A stop that comes while a reload waits for the collector: each worker the
// reload held as it took its next file from the queue puts that file back
// as it leaves, while the collector still follows the files, so that it is
// named where the renames listed by then have put it, as the files still
// queued are; none is taken for gone at the path it was queued with.
TEST(E2eReloadTest, AStopDuringAWaitingReloadNamesTheFilesItsHeldWorkersTookWhereTheyAreNow) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  // Shorter than the transport's pause check: a worker is held as it takes
  // its next file, not inside a scan.
  options.scanner_rules = {"SLOW delay_ms=400"};
  options.config = {"NSS/CheckPoolOptions=2-2", "General/MaxTimeoutForThreadActivity=1"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  const int kFiles = 20;
  ASSERT_EQ(0, ::mkdir(scene.Backing("d").c_str(), 0755));
  std::string batch;
  // Written well before their scans: the stop trusts a check to have read
  // the file's last write only then, and names the others it follows.
  const struct timespec written_before[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "d/f" + std::to_string(i);
    scene.WriteBehind(name, "SLOW");
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, scene.Backing(name).c_str(), written_before, 0));
    batch += "<file><name>" + test_support::NssEventName(name) + "</name><action>1</action><size>4</size></file>";
  }
  scene.Nss().InjectEvent("VOL1", batch);
  ASSERT_TRUE(scene.WaitForMessage("DEBUG", "Add to queue: [" + scene.Vol("d/f"), kFiles)) << scene.Digest();
  // The collector held in its next pass: the reload waits for it, and holds
  // each worker as it takes its next file.
  scene.Nss().StallNext("VOL1:changeEventEpoch");
  scene.Nss().WaitStalled(1);
  daemon->Signal(SIGHUP);
  ASSERT_TRUE(scene.WaitForMessage("WARN", "connections not suspended within 1 seconds")) << scene.Digest();
  const size_t scanned = scene.ScanRequests().size();
  ASSERT_LT(scanned + 2, static_cast<size_t>(kFiles)) << "the queue ran empty before the reload";
  ASSERT_EQ(0, std::rename(scene.Vol("d").c_str(), scene.Vol("d1").c_str()));
  daemon->Signal(SIGTERM);
  scene.Nss().Release();
  const test_support::E2eExit end = daemon->Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);

  // Each file scanned where it was, or named once where it is now.
  const std::vector<std::string> scans = scene.ScanRequests();
  EXPECT_EQ(scanned, scans.size());
  std::vector<std::string> named;
  for (const std::string& message : scene.Messages("WARN")) {
    if (message.find(" - not scanned: dropped from the queue at shutdown") != std::string::npos) {
      named.push_back(message.substr(1, message.find("] size=") - 1));
    }
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    if (std::find(scans.begin(), scans.end(), scene.Vol("d/" + name)) == scans.end()) {
      expected.push_back(scene.Vol("d1/" + name));
    }
  }
  EXPECT_EQ(Sorted(expected), Sorted(named)) << scene.Digest();
  EXPECT_EQ(0, scene.Count("DEBUG", " - not scanned: gone before shutdown")) << scene.Digest();
}

// A worker in the middle of sending a file's infection records is held for a
// reload whose configuration cannot be loaded (the agent stopped answering):
// the daemon ends, as after any failed reload, instead of waiting for ever.
TEST(E2eReloadTest, AFailedReloadWhileAWorkerIsHeldInAnAgentExchange) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.scanner_rules = {"FLAG code=0x40 virus=Flag short=Flag,S ext=0x40:1"};
  options.config = {"Actions/Suspicious=report", "General/IpcTimeout=5"};
  options.agent_args = {"--hang", "virstatex"};
  E2eScene scene(options);
  auto daemon = scene.Start({"--timeout", "2"});
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  scene.Write("flag.txt", "FLAG");
  ASSERT_TRUE(scene.Agent().WaitForRecord("reply=hang"));
  ASSERT_TRUE(scene.Agent().Suspend());
  daemon->Signal(SIGHUP);
  const test_support::E2eExit end = daemon->Wait();
  scene.Agent().Signal(SIGCONT);
  EXPECT_TRUE(end.exited) << "signal " << end.signal << "\n" << scene.Digest();
  EXPECT_EQ(0, end.code);
  EXPECT_EQ(std::vector<std::string>{"Error in config loading"}, scene.Messages("FATAL"));
  EXPECT_EQ("Shutdown", scene.Messages("INFO").back());
}

// A worker held inside a scan exchange by a reload that then fails is
// stopped with its file unfinished: the file's event is gone from NSS, so
// the log names it.
TEST(E2eReloadTest, AFileHeldInItsScanByAFailedReloadIsNamedAsUnfinished) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.scanner_rules = {"SLOW delay_ms=60000"};
  // The last statistics export goes to the stopped agent: not for long. The
  // held exchange ends only at its own timeout, well after the reload failed.
  options.config = {"General/IpcTimeout=5", "DaemonCommunication/Timeout=10"};
  E2eScene scene(options);
  auto daemon = scene.Start({"--timeout", "2"});
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  scene.Write("slow.txt", "SLOW");
  ASSERT_TRUE(test_support::E2eWaitFor([&] { return scene.ScanRequests().size() >= 1; }));
  ASSERT_TRUE(scene.Agent().Suspend());
  daemon->Signal(SIGHUP);
  const test_support::E2eExit end = daemon->Wait();
  scene.Agent().Signal(SIGCONT);
  EXPECT_TRUE(end.exited) << "signal " << end.signal << "\n" << scene.Digest();
  EXPECT_EQ(std::vector<std::string>{"Error in config loading"}, scene.Messages("FATAL"));
  EXPECT_EQ(1, scene.Count("WARN", "[" + scene.Vol("slow.txt") +
                                       "] size=4 - not finished: its worker was stopped at shutdown"))
      << scene.Digest();
}

}  // namespace
}  // namespace quvex
