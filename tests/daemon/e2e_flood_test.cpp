// The daemon as a process under a flood of file events on one volume: each
// file handled once and in the order NSS listed them; a user rewriting a few
// files in a loop does not hold up another user's file. The benchmark floods
// the daemon with a hundred thousand and measures what the backlog costs in
// memory; these tests keep to numbers that the stand-in NSS serves within a
// test's time, also in a sanitizer build.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "daemon/support/e2e_scene.h"

namespace quvex {
namespace {

using test_support::E2eScene;

constexpr int kFiles = 3000;
constexpr int kPerDirectory = 500;
// Events go to NSS in batches, as one control command each.
constexpr int kPerInjection = 1000;

std::string Name(int i) {
  return "d" + std::to_string(i / kPerDirectory) + "/f" + std::to_string(i);
}

TEST(E2eFloodTest, EveryEventOfAFloodHandledOnceInOrder) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  // One worker, so that the order of the scans is the order of the queue;
  // INFO keeps the log to one line per file.
  options.config = {"NSS/CheckPoolOptions=1-1", "Logging/Level=info", "Logging/IpcLevel=error"};
  E2eScene scene(options);
  for (int d = 0; d * kPerDirectory < kFiles; ++d) {
    boost::filesystem::create_directory(scene.Backing("d" + std::to_string(d)));
  }
  for (int i = 0; i < kFiles; ++i) scene.WriteBehind(Name(i), std::to_string(i));
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  std::string batch;
  for (int i = 0; i < kFiles; ++i) {
    batch += "<file><name>\\d" + std::to_string(i / kPerDirectory) + "\\f" + std::to_string(i) +
             "</name><action>1</action><size>" + std::to_string(std::to_string(i).size()) +
             "</size></file>";
    if ((i + 1) % kPerInjection == 0 || i + 1 == kFiles) {
      scene.Nss().InjectEvent("VOL1", batch);
      batch.clear();
    }
  }
  // The single worker reaches the last file after all the others.
  const std::string last = "[" + scene.Vol(Name(kFiles - 1)) + "] size=" +
                           std::to_string(std::to_string(kFiles - 1).size()) + " - ok";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (scene.LogText().find(last) == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);

  const std::vector<std::string> scans = scene.ScanRequests();
  ASSERT_EQ(static_cast<size_t>(kFiles), scans.size());
  int out_of_place = 0;
  for (int i = 0; i < kFiles; ++i) {
    if (scans[i] != scene.Vol(Name(i)) && ++out_of_place <= 5) {
      ADD_FAILURE() << "scan " << i << " was " << scans[i];
    }
  }
  EXPECT_EQ(0, out_of_place);
  EXPECT_EQ(kFiles, scene.Count("INFO", "- ok"));
  EXPECT_TRUE(scene.Messages("ERROR").empty()) << scene.Messages("ERROR").front();
}

// One worker and a scanner that takes its time over the flooding user's
// files. The rewrites of a file still waiting for its scan merge into its
// request, so at most one request per flooding file is ahead of the other
// user's file, however long the flood goes on. Without that, the other file
// waits behind every rewrite queued before it.
TEST(E2eFloodTest, ARewriteFloodDoesNotHoldUpAnotherUsersFile) {
  QX_SKIP_WITHOUT_FUSE();
  constexpr int kFlooded = 4;
  // Rewrites of each file in the epoch that also holds the other file.
  constexpr int kRounds = 100;
  // Flood scans that may come before the other file's: one per flooded file
  // waiting ahead of it, one in progress, and those that the single worker
  // makes while the collector lists the epoch's 400 events before it. The
  // flood's backlog alone, unmerged, is 400.
  constexpr size_t kMostFloodScansFirst = 100;
  E2eScene::Options options;
  options.scanner_rules = {"FLOOD delay_ms=200"};
  options.config = {"NSS/CheckPoolOptions=1-1", "Logging/Level=info", "Logging/IpcLevel=error"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  const auto rewrite_all = [&](int round) {
    for (int f = 0; f < kFlooded; ++f) {
      scene.Write("flood" + std::to_string(f), "FLOOD " + std::to_string(round));
    }
  };
  // The next pass is held at its epoch change: the flood's first rounds and
  // then the other file go into the epoch it closes, in this order.
  scene.Nss().StallNext("VOL1:changeEventEpoch");
  scene.Nss().WaitStalled(1);
  for (int round = 0; round < kRounds; ++round) rewrite_all(round);
  const std::string other = scene.Vol("other.txt");
  scene.Write("other.txt", "clean");
  scene.Nss().Release();

  // The flood goes on until the other file is done (a short pause per round
  // leaves a loaded machine some room for the daemon).
  std::atomic<bool> flooding(true);
  std::thread flooder([&] {
    for (int round = kRounds; flooding; ++round) {
      rewrite_all(round);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto flood_scans_first = [&] {
    const std::vector<std::string> scans = scene.ScanRequests();
    return static_cast<size_t>(std::find(scans.begin(), scans.end(), other) - scans.begin());
  };
  const std::string verdict = "[" + other + "] size=5 - ok";
  test_support::E2eWaitFor([&] {
    return scene.Count("INFO", verdict) == 1 || flood_scans_first() > kMostFloodScansFirst;
  });
  flooding = false;
  flooder.join();
  EXPECT_EQ(1, scene.Count("INFO", verdict)) << scene.ScanRequests().size() << " scans";
  EXPECT_LE(flood_scans_first(), kMostFloodScansFirst);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);
  EXPECT_TRUE(scene.Messages("ERROR").empty()) << scene.Messages("ERROR").front();
}

}  // namespace
}  // namespace quvex
