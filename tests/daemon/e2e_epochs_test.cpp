// The daemon as a process against an NSS whose requests fail one at a time:
// whatever the failed request and however it failed, the files written
// before and after the fault are each scanned once, without a reload.
#include <errno.h>
#include <signal.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/support/e2e_scene.h"

namespace quvex {
namespace {

using test_support::E2eScene;
using test_support::NssStandin;

TEST(E2eEpochsTest, AFailedNssRequestLosesNoFileAndStopsNoVolume) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene scene;
  // The stricter NSS: a change naming a closed epoch is refused, so a daemon
  // that repeats a change whose reply it lost would fail at every pass.
  scene.Nss().RefuseClosedChange(true);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  const struct {
    const char* name;
    std::function<void(const NssStandin&)> inject;
  } cases[] = {
      {"listing answered with nothing",
       [](const NssStandin& nss) { nss.ReplyNext("VOL1:listFileEvents", "", false); }},
      {"change done, its reply lost to EIO",
       [](const NssStandin& nss) { nss.LoseReplyNext("VOL1:changeEventEpoch", "eio"); }},
      {"removal refused by EIO on its write",
       [](const NssStandin& nss) { nss.RefuseWrite("VOL1:removeEventEpoch", EIO); }},
  };
  std::vector<std::string> files;
  int failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = "before" + std::to_string(files.size());
    const std::string after = "after" + std::to_string(files.size());
    scene.Write(before, "clean");
    c.inject(scene.Nss());
    ASSERT_TRUE(test_support::E2eWaitFor([&] { return scene.Nss().PendingRules() == 0; }));
    scene.Write(after, "clean");
    ++failures;
    for (const std::string& name : {before, after}) {
      files.push_back(scene.Vol(name));
      ASSERT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol(name) + "] size=5 - ok"))
          << scene.Digest();
    }
    EXPECT_EQ(failures, scene.Count("ERROR", "Error in process VOL1: ")) << scene.Digest();
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);

  std::map<std::string, int> scans;
  for (const std::string& path : scene.ScanRequests()) ++scans[path];
  for (const std::string& path : files) EXPECT_EQ(1, scans[path]) << path;
  EXPECT_EQ(files.size(), scans.size());
  EXPECT_EQ(0, scene.Count("INFO", "catch signal SIGHUP"));
  EXPECT_EQ(0, scene.Count("ERROR", "Can`t remove last epoch")) << scene.Digest();
  EXPECT_EQ("", scene.Nss().CurrentEpoch("VOL1"));
  EXPECT_TRUE(scene.Nss().ClosedEpochs("VOL1").empty());
}

}  // namespace
}  // namespace quvex
