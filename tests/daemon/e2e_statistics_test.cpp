// The daemon as a process, end to end: the statistics the stand-in agent
// receives, counter by counter and record by record.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/support/collect_nss.h"
#include "daemon/support/e2e_scene.h"

namespace quvex {
namespace {

using test_support::E2eScene;

// "globalstat pairs=45 0=<n> 1=<n> ... 44=<n> reply=1" with every counter 0
// but those given.
std::string Totals(const std::vector<std::pair<int, unsigned>>& counts) {
  std::string line = "globalstat pairs=45";
  for (int code = 0; code < 45; ++code) {
    unsigned count = 0;
    for (const auto& given : counts) {
      if (given.first == code) count = given.second;
    }
    line += " " + std::to_string(code) + "=" + std::to_string(count);
  }
  return line + " reply=1";
}

std::string Record(const std::string& object, const std::string& user, const std::string& virus,
                   int type, int treatment) {
  return "{object=\"" + object + "\" number=0 user=\"" + user + "\" virus=\"" + virus +
         "\" type=" + std::to_string(type) + " treatment=" + std::to_string(treatment) + "}";
}

class E2eStatisticsTest : public ::testing::Test {
 protected:
  void Offer(E2eScene& scene, const std::string& name, const std::string& contents,
             const std::string& modifier = "") {
    scene.WriteBehind(name, contents);
    if (!modifier.empty()) scene.Nss().SetModifier(scene.Vol(name), modifier);
    scene.Nss().InjectEvent("VOL1", "<file><name>\\" + name + "</name><action>1</action><size>" +
                                        std::to_string(contents.size()) + "</size></file>");
  }
};

// Five files of every kind: the export that SIGALRM starts sends exactly
// what was counted, the one at shutdown finds nothing left; every file that
// is not clean gives one exchange of infection records, one per named
// infection, with the modifier NSS reported.
TEST_F(E2eStatisticsTest, CountersAndRecordsAsTheAgentReceivesThem) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.config = {"Actions/Infected=quarantine", "Actions/DaemonError=report"};
  options.scanner_rules = {
      "MIXED code=0x400040 virus=Ad virus=Sus short=Ad,A short=Sus,S ext=0x400000:1 ext=0x40:2",
      "ARCHIVED code=0x2020 virus=Arc short=Arc,K ext=0x20:1 ext=0x2000:1",
      "UNREAD code=0x1 ext=0x1:1",
  };
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  const struct {
    std::string name;
    std::string contents;
    std::string modifier;  // set at NSS; "" leaves the file's owner
    std::string level;     // of the line that ends its handling
    std::string done;      // that line, after the path and the size
  } files[] = {
      {"clean.txt", "clean", "", "INFO", " - ok"},
      {"eicar.com", test_support::kE2eEicar, ".CN=jsmith.OU=staff.O=corp", "WARN",
       " setting=Incurable action=quarantine"},
      {"mixed.bin", "MIXED", "", "WARN", " setting=Suspicious action=quarantine"},
      {"archived.zip", "ARCHIVED", "[Supervisor]", "WARN", " setting=Incurable action=quarantine"},
      {"unread.txt", "UNREAD", "", "WARN", " setting=DaemonError action=report"},
  };
  size_t not_clean = 0;
  for (const auto& file : files) {
    Offer(scene, file.name, file.contents, file.modifier);
    ASSERT_TRUE(scene.WaitForMessage(file.level, "[" + scene.Vol(file.name) + "] size=" +
                                                     std::to_string(file.contents.size()) +
                                                     file.done))
        << scene.Digest();
    // The records go to the agent after the action line: the next file,
    // handled by another worker, could otherwise send its own first.
    if (file.level != "INFO") {
      ++not_clean;
      ASSERT_TRUE(test_support::E2eWaitFor(
          [&] { return scene.Records("virstatex").size() >= not_clean; }))
          << file.name;
    }
  }
  daemon->Signal(SIGALRM);
  ASSERT_TRUE(scene.Agent().WaitForRecord("globalstat pairs=45 0=5 "));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);

  const std::string zero = Totals({});
  const std::vector<std::string> expected_totals = {
      zero,  // start-up
      Totals({{0, 5}, {1, 2}, {3, 2}, {8, 1}, {10, 1}, {12, 1}, {17, 5 + 68 + 5 + 8 + 6},
              {18, 5}}),
      zero,  // shutdown: everything was sent
  };
  EXPECT_EQ(expected_totals, scene.Records("globalstat"));

  const std::string user = test_support::OwnModifier();
  const std::vector<std::string> expected_records = {
      "virstatex records=1 " +
          Record(scene.Vol("eicar.com"), "jsmith", "EICAR-Test-File", 1, 0) + " reply=1",
      "virstatex records=2 " + Record(scene.Vol("mixed.bin"), user, "Ad", 5, 0) + " " +
          Record(scene.Vol("mixed.bin"), user, "Sus", 4, 0) + " reply=1",
      "virstatex records=1 " +
          Record(scene.Vol("archived.zip"), "Supervisor", "Arc", 1, 0x4000000) + " reply=1",
      // A finding without a name still makes an exchange, with no record.
      "virstatex records=0 reply=1",
  };
  EXPECT_EQ(expected_records, scene.Records("virstatex"));
}

TEST_F(E2eStatisticsTest, NothingReachesTheAgentWithStatisticsOff) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.config = {"Stat/SendToAgent=no", "Actions/Infected=quarantine"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  Offer(scene, "eicar.com", test_support::kE2eEicar);
  ASSERT_TRUE(scene.WaitForMessage("WARN", "setting=Incurable action=quarantine"))
      << scene.Digest();
  daemon->Signal(SIGALRM);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);
  EXPECT_TRUE(scene.Records("globalstat").empty());
  EXPECT_TRUE(scene.Records("virstatex").empty());
}

}  // namespace
}  // namespace quvex
