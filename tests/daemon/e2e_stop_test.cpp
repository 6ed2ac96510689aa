// The daemon as a process stopped with files that NSS recorded since the
// collector's last pass: nothing is scanned any more, but the epoch that holds
// them is listed before it is removed, and each file the daemon would have
// checked is named in a WARN line, so that the administrator can have it
// scanned. A failed listing costs one ERROR line and does not hold the stop.
//
// Where the collector's period is an hour, whatever is written after the
// first pass stays in the current epoch until the stop.
//
// A stop during a pass ends the pass at its next event: the rest of its
// listing is named without a modifier lookup; so does the follow-up of a
// renamed directory, which a reload does not wait for either. Only files that
// still exist are named, whether the stop finds them queued or recorded, and
// each once, a queued file where the renames listed have put it; on a slow
// volume the stop asks that of as many as its time for it allows and names
// the rest unchecked.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_log_escape.h"
#include "daemon/support/collect_nss.h"
#include "daemon/support/e2e_scene.h"
#include "nss/daemon/name_readings.h"

namespace quvex {
namespace {

using test_support::E2eScene;
using test_support::EventRequest;
using test_support::NssStandin;

const char kDropped[] = " - not scanned: dropped from the queue at shutdown";

// The daemon started with an hour between passes.
std::unique_ptr<test_support::E2eDaemon> StartWithoutFurtherPasses(const E2eScene& scene) {
  return scene.Start({}, {"QX_CHECK_PERIOD=3600"});
}

// Whether the collector's first pass has closed the volume's first epoch
// (1): epoch 2 is current then, and no pass lists it.
bool FirstPassDone(E2eScene& scene) {
  const std::string removal = EventRequest("removeEventEpoch", "1");
  return test_support::E2eWaitFor([&] {
    for (const test_support::LoggedRequest& request : scene.Nss().Requests()) {
      if (request.where == "VOL1" && request.text == removal) return true;
    }
    return false;
  });
}

// Whether the daemon has set its stop flag: the pools are blocked after it
// (a DEBUG line of the pool's own channel).
bool StopFlagged(const E2eScene& scene) {
  return test_support::E2eWaitFor([&] {
    return scene.LogText().find("BlockForRestart: blocking for restart/stop") != std::string::npos;
  });
}

std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// The WARN lines that name dropped files, in sorted order.
std::vector<std::string> Dropped(const E2eScene& scene) {
  std::vector<std::string> dropped;
  for (const std::string& message : scene.Messages("WARN")) {
    if (message.find(kDropped) != std::string::npos) dropped.push_back(message);
  }
  return Sorted(dropped);
}

TEST(E2eStopTest, EachFileRecordedSinceTheLastPassIsNamedAtTheStop) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene scene(E2eScene::Options{{"NSS/MaxFileSizeToScan=100", "NSS/ExcludedPaths=VOL1/tmp"}, {}, {}, {}});
  ASSERT_EQ(0, ::mkdir(scene.Backing("tmp").c_str(), 0755));
  auto daemon = StartWithoutFurtherPasses(scene);
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  ASSERT_TRUE(FirstPassDone(scene));
  scene.Write("a.txt", "clean");
  scene.Write("b.txt", "1");
  scene.Write("b.txt", "123");  // named once, as it is now
  scene.Write("empty", "");                        // never checked:
  scene.Write("big", std::string(101, 'x'));       // above the size limit
  scene.Write("tmp/x.txt", "excluded");            // excluded
  scene.Nss().ClearRequests();

  daemon->Signal(SIGTERM);
  const test_support::E2eExit end = daemon->Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  EXPECT_EQ((std::vector<std::string>{"[" + scene.Vol("a.txt") + "] size=5" + kDropped,
                                      "[" + scene.Vol("b.txt") + "] size=3" + kDropped}),
            scene.Messages("WARN"));
  EXPECT_TRUE(scene.ScanRequests().empty());
  EXPECT_TRUE(scene.Messages("ERROR").empty()) << scene.Digest();
  EXPECT_EQ("Shutdown", scene.Messages("INFO").back());
  // Closed, listed and removed as in a pass, then the epoch the change
  // opened; nobody is asked who changed the files.
  EXPECT_EQ((std::vector<std::string>{"VOL1 " + EventRequest("changeEventEpoch", "2"),
                                      "VOL1 " + EventRequest("listFileEvents", "2"),
                                      "VOL1 " + EventRequest("removeEventEpoch", "2"),
                                      "VOL1 " + EventRequest("removeEventEpoch", "3")}),
            test_support::Requests(scene.Nss()));
  EXPECT_EQ("", scene.Nss().CurrentEpoch("VOL1"));
  EXPECT_TRUE(scene.Nss().ClosedEpochs("VOL1").empty());
}

// An epoch whose listing failed in the last pass is still pending at the
// stop: its files are named too, before those of the current epoch.
TEST(E2eStopTest, AnEpochLeftUnlistedByAFailedPassIsNamedAtTheStop) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene scene;
  // The first pass is held until epoch 1 holds a file, and then fails to
  // list it.
  scene.Nss().StallNext("VOL1:changeEventEpoch");
  auto daemon = StartWithoutFurtherPasses(scene);
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  scene.Nss().WaitStalled(1);
  scene.Write("pending.txt", "in 1");
  scene.Nss().FailNext("VOL1:listFileEvents", -5, "busy");
  scene.Nss().Release();
  ASSERT_TRUE(scene.WaitForMessage("ERROR", "Error in process VOL1: ")) << scene.Digest();
  scene.Write("current.txt", "in 2");

  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);
  EXPECT_EQ((std::vector<std::string>{"[" + scene.Vol("pending.txt") + "] size=4" + kDropped,
                                      "[" + scene.Vol("current.txt") + "] size=4" + kDropped}),
            scene.Messages("WARN"));
  EXPECT_EQ(1u, scene.Messages("ERROR").size()) << scene.Digest();
  EXPECT_TRUE(scene.ScanRequests().empty());
  EXPECT_EQ("", scene.Nss().CurrentEpoch("VOL1"));
  EXPECT_TRUE(scene.Nss().ClosedEpochs("VOL1").empty());
}

TEST(E2eStopTest, AFailedLastListingIsOneErrorLineAndTheStopCompletes) {
  QX_SKIP_WITHOUT_FUSE();
  const struct {
    const char* name;
    std::function<void(const NssStandin&)> inject;
    std::string error;
  } cases[] = {
      {"listing refused", [](const NssStandin& nss) { nss.FailNext("VOL1:listFileEvents", -5, "busy"); },
       "Error in process VOL1: XML VFS response not successfully (-5): busy"},
      {"epoch change refused",
       [](const NssStandin& nss) { nss.FailNext("VOL1:changeEventEpoch", -7, "locked"); },
       "Error in process VOL1: XML VFS response not successfully (-7): locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2eScene scene;
    auto daemon = StartWithoutFurtherPasses(scene);
    ASSERT_TRUE(daemon->Started()) << scene.Digest();
    ASSERT_TRUE(FirstPassDone(scene));
    scene.Write("a.txt", "clean");
    c.inject(scene.Nss());

    daemon->Signal(SIGTERM);
    const test_support::E2eExit end = daemon->Wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(0, end.code);
    EXPECT_EQ(0, scene.Nss().PendingRules());
    EXPECT_EQ(std::vector<std::string>{c.error}, scene.Messages("ERROR")) << scene.Digest();
    EXPECT_EQ(0, scene.Count("WARN", kDropped));
    EXPECT_EQ("Shutdown", scene.Messages("INFO").back());
    // What is left is removed all the same.
    EXPECT_EQ("", scene.Nss().CurrentEpoch("VOL1"));
    EXPECT_TRUE(scene.Nss().ClosedEpochs("VOL1").empty());
  }
}

// Under churn a listing is long and every lookup may wait on NSS, while
// nothing queued after the stop is scanned: the pass ends at its next event,
// and the rest of the listing is named without a lookup.
TEST(E2eStopTest, AStopEndsThePassInProgressAtItsNextEvent) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene scene;
  std::string batch;
  std::vector<std::string> named;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i);
    scene.WriteBehind(name, "clean");
    batch += "<file><name>\\" + name + "</name><action>1</action><size>5</size></file>";
    named.push_back("[" + scene.Vol(name) + "] size=5" + kDropped);
  }
  scene.Nss().StallNext("files.cmd:idInfo");
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  // One listing holds every event; its first lookup is held.
  scene.Nss().InjectEvent("VOL1", batch);
  scene.Nss().WaitStalled(1);
  scene.Nss().ClearRequests();

  daemon->Signal(SIGTERM);
  ASSERT_TRUE(StopFlagged(scene)) << scene.Digest();
  scene.Nss().Release();
  const test_support::E2eExit end = daemon->Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  std::vector<std::string> lookups;
  for (const test_support::LoggedRequest& request : scene.Nss().Requests()) {
    if (request.where == "files.cmd") lookups.push_back(request.text);
  }
  EXPECT_EQ(0u, lookups.size()) << "first: " << (lookups.empty() ? "" : lookups.front());
  // The file whose lookup was held is queued, and dropped with the queue.
  EXPECT_EQ(Sorted(named), Dropped(scene)) << scene.Digest();
  EXPECT_TRUE(scene.ScanRequests().empty());
  EXPECT_TRUE(scene.Messages("ERROR").empty()) << scene.Digest();
  EXPECT_EQ("Shutdown", scene.Messages("INFO").back());
}

// Files deleted while they wait behind a scan that does not end are not named
// at the stop: they need no scan, and a build's temporary files would bury
// the few that do.
TEST(E2eStopTest, OnlyQueuedFilesThatStillExistAreNamedAtTheStop) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  // One worker, held in its scan until the scanner goes.
  options.scanner_rules = {"SLOW delay_ms=600000"};
  options.config = {"NSS/CheckPoolOptions=1-1", "DaemonCommunication/Timeout=600"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  scene.Write("slow.txt", "SLOW");
  ASSERT_TRUE(test_support::E2eWaitFor([&] { return !scene.ScanRequests().empty(); }))
      << scene.Digest();
  const std::vector<std::string> kept = {"k0", "k1", "k2"};
  const std::vector<std::string> deleted = {"d0", "d1", "d2"};
  std::vector<std::string> named;
  for (const std::string& name : kept) {
    scene.Write(name, "clean");
    named.push_back("[" + scene.Vol(name) + "] size=5" + kDropped);
  }
  for (const std::string& name : deleted) scene.Write(name, "clean");
  for (const std::string& name : kept) {
    ASSERT_TRUE(scene.WaitForMessage("DEBUG", "Add to queue: [" + scene.Vol(name) + "]"));
  }
  for (const std::string& name : deleted) {
    ASSERT_TRUE(scene.WaitForMessage("DEBUG", "Add to queue: [" + scene.Vol(name) + "]"));
    ASSERT_EQ(0, ::unlink(scene.Vol(name).c_str()));
  }

  daemon->Signal(SIGTERM);
  ASSERT_TRUE(StopFlagged(scene)) << scene.Digest();
  // The held scan fails; its worker stops.
  scene.StopScanner();
  const test_support::E2eExit end = daemon->Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  EXPECT_EQ(Sorted(named), Dropped(scene)) << scene.Digest();
  for (const std::string& name : deleted) {
    EXPECT_EQ(1, scene.Count("DEBUG", "[" + scene.Vol(name) + "] size=5 - not scanned: gone before shutdown"))
        << name;
  }
  EXPECT_EQ(std::vector<std::string>{scene.Vol("slow.txt")}, scene.ScanRequests());
}

// A listed change of the file `relative` on the volume, 5 bytes, its name in
// the form `form`.
std::string ChangeEvent(const std::string& relative,
                        test_support::NssNameForm form = test_support::NssNameForm::kBackslash) {
  return "<file><name>" + test_support::NssEventName(relative, form) +
         "</name><action>1</action><size>5</size></file>";
}

// Lets the stalled requests go; the stall rules not used yet stay.
void ReleaseStalled(const NssStandin& nss) { nss.Control("release-stalled"); }

// What a stop may take on this machine with the stand-ins, generously.
constexpr std::chrono::seconds kStopPatience{10};

// One worker, held in its scan of slow.txt until the scanner goes, and the
// daemon running; NSS names files in the form `form`.
struct HeldWorkerScene {
  explicit HeldWorkerScene(test_support::NssNameForm names = test_support::NssNameForm::kBackslash)
      : form(names), scene(Options(names)), daemon(scene.Start()) {}
  static E2eScene::Options Options(test_support::NssNameForm names) {
    E2eScene::Options options;
    options.scanner_rules = {"SLOW delay_ms=600000"};
    options.config = {"NSS/CheckPoolOptions=1-1", "DaemonCommunication/Timeout=600"};
    options.event_names = names;
    return options;
  }
  // Starts the held scan; false when it did not come.
  bool HoldTheWorker() {
    if (!daemon->Started()) return false;
    scene.Write("slow.txt", "SLOW");
    return test_support::E2eWaitFor([&] { return !scene.ScanRequests().empty(); });
  }
  // SIGTERM; once the stop flag is set, `then`, and the held scan fails and
  // its worker ends. The time to the exit.
  std::chrono::steady_clock::duration Stop(test_support::E2eExit* end,
                                           const std::function<void()>& then = [] {}) {
    const auto signalled = std::chrono::steady_clock::now();
    daemon->Signal(SIGTERM);
    EXPECT_TRUE(StopFlagged(scene)) << scene.Digest();
    then();
    scene.StopScanner();
    *end = daemon->Wait();
    return std::chrono::steady_clock::now() - signalled;
  }
  // `count` files in the directory `directory` of the volume, made behind
  // it and listed in one epoch, and queued behind the held scan; their
  // names through the mount.
  std::vector<std::string> QueueFiles(const std::string& directory, int count) {
    EXPECT_EQ(0, ::mkdir(scene.Backing(directory).c_str(), 0755));
    std::string batch;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      const std::string name = directory + "/f" + std::to_string(i);
      scene.WriteBehind(name, "clean");
      batch += ChangeEvent(name, form);
      names.push_back(name);
    }
    scene.Nss().InjectEvent("VOL1", batch);
    EXPECT_TRUE(scene.WaitForMessage("DEBUG", "Add to queue: [" + scene.Vol(directory + "/f"), count))
        << scene.Digest();
    return names;
  }
  // `count` files in the directory `directory` of the volume, made behind
  // it and listed in one epoch, whose modifier lookups found nothing: the
  // directory was renamed to `renamed` through the mount after that epoch
  // was closed and before they ran, an event of the next epoch. The next
  // pass is left held at its listing of that epoch; once it goes on, its
  // follow-up looks each file up where it is now.
  void MissFiles(const std::string& directory, const std::string& renamed, int count) {
    EXPECT_EQ(0, ::mkdir(scene.Backing(directory).c_str(), 0755));
    std::string batch;
    for (int i = 0; i < count; ++i) {
      const std::string name = directory + "/f" + std::to_string(i);
      scene.WriteBehind(name, "clean");
      batch += ChangeEvent(name);
    }
    scene.Nss().StallNext("files.cmd:idInfo");
    scene.Nss().InjectEvent("VOL1", batch);
    scene.Nss().WaitStalled(1);
    EXPECT_EQ(0, std::rename(scene.Vol(directory).c_str(), scene.Vol(renamed).c_str()));
    scene.Nss().StallNext("VOL1:listFileEvents");
    ReleaseStalled(scene.Nss());
    EXPECT_TRUE(scene.WaitForMessage("DEBUG", "] size=5 - not found by its lookup", count)) << scene.Digest();
    // Each lookup waited for the one before: the first has left its stall,
    // and what stalls now is the next pass's listing.
    scene.Nss().WaitStalled(1);
  }

  const test_support::NssNameForm form;
  E2eScene scene;
  std::unique_ptr<test_support::E2eDaemon> daemon;
};

// Each directory of the queued files costs a lookup at the stop when the
// queue asks whether they still exist, and a user decides how many there
// are: on a slow volume that held the stop for as long as the queue was
// long. The checks have a time of their own; the files left then are named
// without one, each once all the same.
TEST(E2eStopTest, AStopWithManyQueuedFilesOnASlowVolumeEndsInTimeNamingEachOnce) {
  QX_SKIP_WITHOUT_FUSE();
  HeldWorkerScene held;
  E2eScene& scene = held.scene;
  ASSERT_TRUE(held.HoldTheWorker()) << scene.Digest();
  const int kQueued = 1000;
  std::string batch;
  std::vector<std::string> named;
  for (int i = 0; i < kQueued; ++i) {
    const std::string directory = "q" + std::to_string(i);
    ASSERT_EQ(0, ::mkdir(scene.Backing(directory).c_str(), 0755));
    const std::string name = directory + "/f";
    scene.WriteBehind(name, "clean");
    batch += ChangeEvent(name);
    named.push_back("[" + scene.Vol(name) + "] size=5" + kDropped);
  }
  scene.Nss().InjectEvent("VOL1", batch);
  ASSERT_TRUE(scene.WaitForMessage("DEBUG", "Add to queue: [" + scene.Vol("q"), kQueued))
      << scene.Digest();
  // 10 ms or more the lookup of each directory, each in a directory of its
  // own: 10 s for the whole queue.
  scene.Nss().SetLstatDelay(std::chrono::milliseconds(10));

  test_support::E2eExit end;
  const auto took = held.Stop(&end);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  EXPECT_LT(took, kStopPatience) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(Sorted(named), Dropped(scene));
  EXPECT_EQ(1, scene.Count("WARN", "no time left to check that the dropped files still exist"))
      << scene.Digest();
  EXPECT_EQ(std::vector<std::string>{scene.Vol("slow.txt")}, scene.ScanRequests());
}

// Whether the collector has listed everything NSS recorded before the call:
// two epochs removed from then on, the second one closed after the first
// one's removal.
bool ListedSoFar(E2eScene& scene) {
  scene.Nss().ClearRequests();
  return test_support::E2eWaitFor([&] {
    int removals = 0;
    for (const test_support::LoggedRequest& request : scene.Nss().Requests()) {
      if (request.where == "VOL1" && request.text.find("removeEventEpoch") != std::string::npos) ++removals;
    }
    return removals >= 2;
  });
}

// The stop in both forms of the names NSS lists.
class E2eStopNamesTest : public ::testing::TestWithParam<test_support::NssNameForm> {};

// A `mv` of a directory whose files wait in the queue: once NSS has listed
// the rename, each file is named where it is now, and only there; its
// existence is asked there too, so that a file deleted from its new place
// is gone though another file stands where it was queued.
TEST_P(E2eStopNamesTest, QueuedFilesMovedByAListedRenameAreNamedWhereTheyAreNow) {
  QX_SKIP_WITHOUT_FUSE();
  HeldWorkerScene held(GetParam());
  E2eScene& scene = held.scene;
  ASSERT_TRUE(held.HoldTheWorker()) << scene.Digest();
  const int kFiles = 20;
  held.QueueFiles("d", kFiles);
  ASSERT_EQ(0, std::rename(scene.Vol("d").c_str(), scene.Vol("d2").c_str()));
  ASSERT_TRUE(ListedSoFar(scene)) << scene.Digest();
  ASSERT_EQ(0, ::unlink(scene.Backing("d2/f0").c_str()));
  ASSERT_EQ(0, ::mkdir(scene.Backing("d").c_str(), 0755));
  scene.WriteBehind("d/f0", "clean");

  test_support::E2eExit end;
  held.Stop(&end);
  EXPECT_EQ(0, end.code);
  std::vector<std::string> named;
  for (int i = 1; i < kFiles; ++i) {
    named.push_back("[" + scene.Vol("d2/f" + std::to_string(i)) + "] size=5" + kDropped);
  }
  EXPECT_EQ(Sorted(named), Dropped(scene)) << scene.Digest();
  EXPECT_EQ(1,
            scene.Count("DEBUG", "[" + scene.Vol("d2/f0") + "] size=5 - not scanned: gone before shutdown"))
      << scene.Digest();
  for (const std::string& message : scene.Messages("DEBUG")) {
    EXPECT_FALSE(message.find("[" + scene.Vol("d/f")) != std::string::npos &&
                 message.find(" - not scanned: ") != std::string::npos)
        << message;
  }
  EXPECT_EQ(std::vector<std::string>{scene.Vol("slow.txt")}, scene.ScanRequests());
}

// A user's many files named with a backslash, in a directory too large for
// the search of the readings to read its names: each search looks its name
// up on the volume, and on a slow one the stop's last pass took as long as
// the names were many. The searches share the stop's time for questions;
// the names left then are named at their first reading, where nothing
// stands, after one line that says so, and each name is named once.
TEST_P(E2eStopNamesTest, AStopSearchesTheReadingsOfTheNamesItNamesOnlyWhileItsTimeLasts) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene scene;
  auto daemon = StartWithoutFurtherPasses(scene);
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  ASSERT_TRUE(FirstPassDone(scene));
  ASSERT_EQ(0, ::mkdir(scene.Backing("fl").c_str(), 0755));
  for (size_t i = 0; i < nss::NameReadings::kListedEntries; ++i) {
    scene.WriteBehind("fl/pad" + std::to_string(i), "");
  }
  const int kNames = 400;
  std::string batch;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "fl/x\\f" + std::to_string(i);
    scene.WriteBehind(name, "clean");
    batch += ChangeEvent(name, GetParam());
  }
  scene.Nss().InjectEvent("VOL1", batch);
  // 10 ms or more each lookup, and a search makes a few: ten times the
  // stop's time for all the names.
  scene.Nss().SetLstatDelay(std::chrono::milliseconds(10));

  const auto signalled = std::chrono::steady_clock::now();
  daemon->Signal(SIGTERM);
  const test_support::E2eExit end = daemon->Wait();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  EXPECT_LT(took, kStopPatience) << std::chrono::duration<double>(took).count() << " s";
  const std::vector<std::string> dropped = Dropped(scene);
  int first_readings = 0;
  for (int i = 0; i < kNames; ++i) {
    const std::string leaf = "f" + std::to_string(i);
    const auto named = [&](const std::string& name) {
      return std::count(dropped.begin(), dropped.end(),
                        "[" + base::ForDisplay(scene.Vol(name)) + "] size=5" + kDropped);
    };
    const auto at_first = named("fl/x/" + leaf);
    EXPECT_EQ(1, named("fl/x\\" + leaf) + at_first) << leaf;
    first_readings += static_cast<int>(at_first);
  }
  EXPECT_EQ(static_cast<size_t>(kNames), dropped.size()) << scene.Digest();
  EXPECT_LT(0, first_readings);
  std::vector<std::string> unsearched;
  for (const std::string& message : scene.Messages("WARN")) {
    if (message.find("other readings") != std::string::npos) unsearched.push_back(message);
  }
  EXPECT_EQ(std::vector<std::string>{
                "no time left to look for the other readings of the listed names: the next " +
                std::to_string(first_readings) + " are named at their first reading only"},
            unsearched);
}

INSTANTIATE_TEST_SUITE_P(NameForms, E2eStopNamesTest,
                         ::testing::Values(test_support::NssNameForm::kBackslash,
                                           test_support::NssNameForm::kSlash),
                         test_support::NssNameFormTestName);

// Under churn most of the queued files are deleted by the time of the stop.
// Asked about with one read of each directory, a thousand of them on a slow
// volume, where an lstat each would take ten times the stop's time for
// them, are all told apart: only those still there are named.
TEST(E2eStopTest, OnASlowVolumeAStopTellsEveryDroppedFileDeletedUnderChurnFromTheOthers) {
  QX_SKIP_WITHOUT_FUSE();
  HeldWorkerScene held;
  E2eScene& scene = held.scene;
  ASSERT_TRUE(held.HoldTheWorker()) << scene.Digest();
  std::vector<std::string> named;
  std::vector<std::string> gone;
  for (const char* directory : {"a", "b"}) {
    const std::vector<std::string> files = held.QueueFiles(directory, 500);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string described = "[" + scene.Vol(files[i]) + "] size=5";
      if (i % 5 == 0) {
        named.push_back(described + kDropped);
      } else {
        ASSERT_EQ(0, ::unlink(scene.Backing(files[i]).c_str()));
        gone.push_back(described + " - not scanned: gone before shutdown");
      }
    }
  }
  scene.Nss().SetLstatDelay(std::chrono::milliseconds(10));

  test_support::E2eExit end;
  held.Stop(&end);
  EXPECT_EQ(0, end.code);
  EXPECT_EQ(0, scene.Count("WARN", "no time left")) << scene.Digest();
  EXPECT_EQ(Sorted(named), Dropped(scene)) << scene.Digest();
  std::vector<std::string> debug;
  for (const std::string& message : scene.Messages("DEBUG")) {
    if (message.find(" - not scanned: gone before shutdown") != std::string::npos) debug.push_back(message);
  }
  EXPECT_EQ(Sorted(gone), Sorted(debug));
}

// A file may wait in the queue when the stop names a later event of it:
// the pass the stop cuts short names the rest of its listing, and the stop's
// last pass what was recorded since. It is named once, with its latest size.
TEST(E2eStopTest, AFileBothQueuedAndNamedAtTheStopIsNamedOnce) {
  QX_SKIP_WITHOUT_FUSE();
  HeldWorkerScene held;
  E2eScene& scene = held.scene;
  ASSERT_TRUE(held.HoldTheWorker()) << scene.Digest();
  held.QueueFiles("d", 3);
  // A listing whose first lookup is held: the stop names the rest of it.
  scene.WriteBehind("x", "clean");
  scene.Nss().StallNext("files.cmd:idInfo");
  scene.Nss().InjectEvent("VOL1", ChangeEvent("x") + ChangeEvent("d/f0") + ChangeEvent("d/f1"));
  scene.Nss().WaitStalled(1);
  scene.Write("d/f2", "grown!");

  test_support::E2eExit end;
  held.Stop(&end, [&] { scene.Nss().Release(); });
  EXPECT_EQ(0, end.code);
  EXPECT_EQ(Sorted({"[" + scene.Vol("x") + "] size=5" + kDropped,
                    "[" + scene.Vol("d/f0") + "] size=5" + kDropped,
                    "[" + scene.Vol("d/f1") + "] size=5" + kDropped,
                    "[" + scene.Vol("d/f2") + "] size=6" + kDropped}),
            Dropped(scene))
      << scene.Digest();
}

// Files whose modifier lookups missed them, their directory renamed after
// their listing was taken, are looked up again where the rename put them
// once it is listed, each with an NSS lookup: a user's renames decide how
// many. Nothing queued after the stop is scanned, so the follow-up ends at
// its next file; the stop's last pass names the rest without a lookup, each
// once, where it is now.
TEST(E2eStopTest, AStopEndsTheFollowUpOfARenamedDirectoryAtItsNextFile) {
  QX_SKIP_WITHOUT_FUSE();
  HeldWorkerScene held;
  E2eScene& scene = held.scene;
  ASSERT_TRUE(held.HoldTheWorker()) << scene.Digest();
  const int kFiles = 40;
  held.MissFiles("d", "d2", kFiles);
  // The follow-up's first lookup is held; it is logged before its stall,
  // after the listing's stall has ended.
  scene.Nss().ClearRequests();
  scene.Nss().StallNext("files.cmd:idInfo");
  ReleaseStalled(scene.Nss());
  ASSERT_TRUE(test_support::E2eWaitFor([&] {
    for (const test_support::LoggedRequest& request : scene.Nss().Requests()) {
      if (request.where == "files.cmd") return true;
    }
    return false;
  })) << scene.Digest();
  scene.Nss().WaitStalled(1);
  scene.Nss().ClearRequests();

  test_support::E2eExit end;
  const auto took = held.Stop(&end, [&] { scene.Nss().Release(); });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  EXPECT_LT(took, kStopPatience) << std::chrono::duration<double>(took).count() << " s";
  int lookups = 0;
  for (const test_support::LoggedRequest& request : scene.Nss().Requests()) {
    if (request.where == "files.cmd") ++lookups;
  }
  EXPECT_EQ(0, lookups);
  std::vector<std::string> named;
  for (int i = 0; i < kFiles; ++i) {
    named.push_back("[" + scene.Vol("d2/f" + std::to_string(i)) + "] size=5" + kDropped);
  }
  EXPECT_EQ(Sorted(named), Dropped(scene)) << scene.Digest();
  EXPECT_EQ(std::vector<std::string>{scene.Vol("slow.txt")}, scene.ScanRequests());
}

// A reload holds every worker until the collector's thread has ended, which
// it does after its pass: the follow-up of a renamed directory, a lookup per
// file, ends at its next file instead, and the pass after the reload goes on
// with it.
TEST(E2eStopTest, AReloadDoesNotWaitForTheFollowUpOfARenamedDirectory) {
  QX_SKIP_WITHOUT_FUSE();
  HeldWorkerScene held;
  E2eScene& scene = held.scene;
  ASSERT_TRUE(held.HoldTheWorker()) << scene.Digest();
  const int kFiles = 200;
  held.MissFiles("d", "d2", kFiles);
  // Each lookup asks NSS for the file, and the file is looked at for which
  // one it is: 40 ms or more, so the follow-up takes longer than the held
  // worker's pause (its next pause check, within a second).
  scene.Nss().SetLstatDelay(std::chrono::milliseconds(20));
  scene.Nss().Release();
  const std::string moved = "Add to queue: [" + scene.Vol("d2/f");
  ASSERT_TRUE(scene.WaitForMessage("DEBUG", moved)) << scene.Digest();

  held.daemon->Signal(SIGHUP);
  const std::string reloading = "All threads in idle state -> going to reload configuration";
  ASSERT_TRUE(scene.WaitForMessage("DEBUG", reloading)) << scene.Digest();
  // The follow-up goes on after the reload, to its end.
  ASSERT_TRUE(scene.WaitForMessage("DEBUG", moved, kFiles, 2 * test_support::kE2ePatience)) << scene.Digest();
  int before_reload = 0;
  for (const std::string& message : scene.Messages("DEBUG")) {
    if (message.find(reloading) != std::string::npos) break;
    if (message.find(moved) != std::string::npos) ++before_reload;
  }
  EXPECT_LT(before_reload, kFiles / 2);
  EXPECT_EQ(kFiles, scene.Count("DEBUG", moved));
  // The lookups that missed the files never fail: the files were found.
  EXPECT_TRUE(scene.Messages("ERROR").empty()) << scene.Digest();

  scene.Nss().SetLstatDelay(std::chrono::microseconds(0));
  test_support::E2eExit end;
  held.Stop(&end);
  EXPECT_EQ(0, end.code);
}

}  // namespace
}  // namespace quvex
