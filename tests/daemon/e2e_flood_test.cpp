// The daemon as a process under a flood of file events on one volume: each
// file handled once and in the order NSS listed them. The benchmark floods
// the daemon with a hundred thousand and measures what the backlog costs in
// memory; this test keeps to a number that the stand-in NSS serves within a
// test's time, also in a sanitizer build.
#include <signal.h>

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

}  // namespace
}  // namespace quvex
