// The daemon as a process, end to end: what happens to files that are not
// clean, from the scan through the action to the agent's per-file records,
// and every way a request ends in the ProcessingError action.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "daemon/support/e2e_scene.h"
#include "nss/daemon/threads_pool.h"

namespace quvex {
namespace {

using test_support::E2eScene;
using test_support::kE2eEicar;

// The stand-in quvexd's verdicts by marker (the EICAR string needs none: a
// known virus, cured when a body is sent with the cure request).
const std::vector<std::string> kRules = {
    // A known virus quvexd cannot cure: the second scan says the same.
    "STUBBORN code=0x20 virus=Stubborn short=Stubborn,K ext=0x20:1",
    "SUSPECT code=0x40 virus=Sus short=Sus,S ext=0x40:1",
    "ADWARE code=0x400000 virus=Ad short=Ad,A ext=0x400000:1",
    // Adware, and a known virus, that vanish while quvexd scans them by name.
    "VANISHING-AD code=0x400000 virus=Ad short=Ad,A ext=0x400000:1 delete=1",
    "VANISHING-KNOWN code=0x20 virus=Gone short=Gone,K ext=0x20:1 delete=1",
};

// Suspicious files go to quarantine (the default), adware is removed, a known
// virus is cured where possible, else the Incurable event's quarantine. An
// agent that is gone is given up after two seconds. No test here waits for a
// scan to time out, and the scan of the file too large to cure reads it whole
// through the stand-in volume, which on a loaded machine outlasts 20 s.
const std::vector<std::string> kConfig = {"Actions/Adware=remove", "General/IpcTimeout=2",
                                          "DaemonCommunication/Timeout=120"};

std::string Warn(const E2eScene& scene, const std::string& name, size_t size,
                 const std::string& rest) {
  return "[" + scene.Vol(name) + "] size=" + std::to_string(size) + " setting=" + rest;
}

class E2eInfectedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QX_SKIP_WITHOUT_FUSE();
    E2eScene::Options options;
    options.config = kConfig;
    options.scanner_rules = kRules;
    m_scene.reset(new E2eScene(options));
    // A quvexd that is gone is given up after a second.
    m_daemon = m_scene->Start({}, {"QX_CONNECT_TIMEOUT=1"});
    ASSERT_TRUE(m_daemon->Started()) << m_scene->Digest();
  }

  // Puts `contents` behind the volume and has NSS list it with `size` (its
  // own size unless given), so that nothing else about the file changes.
  void Offer(const std::string& name, const std::string& contents, long long size = -1) {
    m_scene->WriteBehind(name, contents);
    OfferEvent(name, size < 0 ? contents.size() : static_cast<size_t>(size));
  }
  void OfferEvent(const std::string& name, size_t size) {
    m_scene->Nss().InjectEvent("VOL1", "<file><name>\\" + name + "</name><action>1</action><size>" +
                                           std::to_string(size) + "</size></file>");
  }
  bool WaitWarn(const std::string& line,
                std::chrono::seconds patience = test_support::kE2ePatience) {
    return m_scene->WaitForMessage("WARN", line, 1, patience);
  }
  // The infection records once `count` have arrived: a record goes to the
  // agent after its file's action has been logged.
  std::vector<std::string> RecordsOnceThere(size_t count) const {
    test_support::E2eWaitFor([&] { return m_scene->Records("virstatex").size() >= count; });
    return m_scene->Records("virstatex");
  }
  std::string Records() const {
    std::string text;
    for (const std::string& line : m_scene->Records("virstatex")) text += line + "\n";
    return text;
  }

  std::unique_ptr<E2eScene> m_scene;
  std::unique_ptr<test_support::E2eDaemon> m_daemon;
};

TEST_F(E2eInfectedTest, EachFindingGetsItsActionAndItsRecords) {
  E2eScene& scene = *m_scene;
  const std::string infected = "head " + std::string(kE2eEicar) + " tail";
  const struct {
    std::string name;
    std::string contents;
    std::string warn;         // the action line after the path and size
    std::string scans;        // what quvexd was asked, "|"-separated
    bool kept;                // the file is still on the volume
    std::string record;       // the virus name of its infection record
  } cases[] = {
      // Cured: two scans, the second with the body; the Infected event's cure
      // writes the cured body back.
      {"cured.com", infected, "Infected action=cure viruses=[EICAR-Test-File] code=0x120",
       scene.Vol("cured.com") + "|<body> +body+cure|" + scene.Vol("cured.com"), true,
       "EICAR-Test-File"},
      // Not curable: the event that the second result selects.
      {"stubborn.com", "STUBBORN", "Incurable action=quarantine viruses=[Stubborn] code=0x20",
       scene.Vol("stubborn.com") + "|<body> +body+cure", false, "Stubborn"},
      // No known virus: one scan, no cure attempt.
      {"suspect.txt", "SUSPECT", "Suspicious action=quarantine viruses=[Sus] code=0x40",
       scene.Vol("suspect.txt"), false, "Sus"},
      {"adware.exe", "ADWARE", "Adware action=remove viruses=[Ad] code=0x400000",
       scene.Vol("adware.exe"), false, "Ad"},
  };
  size_t handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "cured.com") {
      scene.WriteBehind(c.name, c.contents);
      scene.Nss().SetAttributes(scene.Vol(c.name), "readOnly");
      OfferEvent(c.name, c.contents.size());
    } else {
      Offer(c.name, c.contents);
    }
    ASSERT_TRUE(WaitWarn(Warn(scene, c.name, c.contents.size(), c.warn))) << scene.Digest();
    // Its record is sent after that line; the next file, taken by another
    // worker, must not overtake it.
    ++handled;
    ASSERT_EQ(handled, RecordsOnceThere(handled).size()) << Records();
    EXPECT_EQ(c.kept, boost::filesystem::exists(scene.Backing(c.name)));
    if (c.name == "cured.com") {
      // Writing the cured body is a change NSS lists: the file is scanned
      // once more, and is clean now.
      ASSERT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol(c.name) + "] size=10 - ok"))
          << scene.Digest();
    }
  }
  // The cured body replaced the file, which stays read-only.
  EXPECT_EQ("head  tail", test_support::ReadWholeFile(scene.Backing("cured.com")));
  EXPECT_EQ("readOnly", scene.Nss().Attributes(scene.Vol("cured.com")));
  // Each quarantined file left a data file and its "-info" companion.
  int quarantined = 0;
  for (boost::filesystem::directory_iterator it(scene.QuarantineDir()), end; it != end; ++it) {
    ++quarantined;
  }
  EXPECT_EQ(4, quarantined);

  std::vector<std::string> expected_scans;
  for (const auto& c : cases) {
    size_t begin = 0;
    for (size_t bar; (bar = c.scans.find('|', begin)) != std::string::npos; begin = bar + 1) {
      expected_scans.push_back(c.scans.substr(begin, bar - begin));
    }
    expected_scans.push_back(c.scans.substr(begin));
  }
  EXPECT_EQ(expected_scans, scene.ScanRequests());

  // One infection record per file, after its action, from the scan that
  // decided.
  const std::vector<std::string> records = RecordsOnceThere(4);
  ASSERT_EQ(4u, records.size()) << Records();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(std::string::npos, records[i].find("records=1 {object=\"" +
                                                 scene.Vol(cases[i].name) + "\""))
        << records[i];
    EXPECT_NE(std::string::npos, records[i].find(" virus=\"" + cases[i].record + "\""))
        << records[i];
  }
  EXPECT_EQ(0, scene.Count("ERROR", "in processing request")) << scene.Digest();
}

// A known virus too large to cure is incurable: its first result is counted
// and recorded, and the Incurable event's action (quarantine) is taken.
TEST_F(E2eInfectedTest, AFileTooLargeToCureIsHandledAsIncurable) {
  E2eScene& scene = *m_scene;
  const uint64_t over_budget = nss::kCureMemoryBudget + 1;
  scene.WriteBehind("huge.com", kE2eEicar);
  ASSERT_EQ(0, truncate(scene.Backing("huge.com").c_str(), static_cast<off_t>(over_budget)));
  OfferEvent("huge.com", over_budget);
  // The whole file crosses the stand-in volume twice, for its scan and for
  // the quarantine's copy: on a loaded machine, longer than the usual wait.
  ASSERT_TRUE(WaitWarn(Warn(scene, "huge.com", over_budget,
                            "Incurable action=quarantine viruses=[EICAR-Test-File] code=0x20"),
                       std::chrono::seconds(90)))
      << scene.Digest();
  EXPECT_EQ(1, scene.Count("WARN", "[" + scene.Vol("huge.com") + "] size=" +
                                       std::to_string(over_budget) + " can`t cure file: " +
                                       std::to_string(over_budget) +
                                       " bytes exceed the cure memory budget of " +
                                       std::to_string(nss::kCureMemoryBudget) +
                                       " bytes -> handled as incurable"))
      << scene.Digest();
  EXPECT_FALSE(boost::filesystem::exists(scene.Backing("huge.com")));
  const std::vector<std::string> records = RecordsOnceThere(1);
  ASSERT_EQ(1u, records.size()) << Records();
  EXPECT_NE(std::string::npos, records[0].find("{object=\"" + scene.Vol("huge.com") + "\""));
  EXPECT_EQ(0, scene.Count("ERROR", "in processing request")) << scene.Digest();
  // Nothing was lost: the whole file is in the quarantine.
  uint64_t kept = 0;
  for (boost::filesystem::directory_iterator it(scene.QuarantineDir()), end; it != end; ++it) {
    if (it->path().string().find("-info") == std::string::npos) kept = boost::filesystem::file_size(it->path());
  }
  EXPECT_EQ(over_budget, kept);
}

// Every failure while a request is held: an ERROR line naming the file and the
// cause, then the ProcessingError event's action (report) and no infection
// record for that file.
TEST_F(E2eInfectedTest, FailuresEndInTheProcessingErrorAction) {
  E2eScene& scene = *m_scene;
  const std::string eicar = kE2eEicar;
  const struct {
    std::string name;
    std::string contents;
    long long listed_size;  // the size NSS lists, -1: the real one
    std::string cause;      // the ERROR line's cause
  } cases[] = {
      // The file the scan opened is gone, removed while quvexd read it by
      // name: that answer may be another file's, and the scan that would
      // carry the file's own contents cannot read them (the stand-in NSS
      // answers for a removed file with ESTALE). Neither the cure nor the
      // removal its verdict would ask for is tried.
      {"vanished.com", "VANISHING-KNOWN", -1,
       "can`t scan file " + scene.Vol("vanished.com") + " with its contents: " + std::strerror(ESTALE)},
      {"gone.exe", "VANISHING-AD", -1,
       "can`t scan file " + scene.Vol("gone.exe") + " with its contents: " + std::strerror(ESTALE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(c.name, c.contents, c.listed_size);
    const size_t listed =
        c.listed_size < 0 ? c.contents.size() : static_cast<size_t>(c.listed_size);
    ASSERT_TRUE(WaitWarn(Warn(scene, c.name, listed, "ProcessingError action=report code=0x0")))
        << scene.Digest();
    EXPECT_EQ(1, scene.Count("ERROR", "in processing request [" + scene.Vol(c.name) +
                                          "] size=" + std::to_string(listed) + ": " + c.cause))
        << scene.Digest();
  }
  // The agent gone: the file gets its own action, then ProcessingError.
  scene.Agent().Stop();
  Offer("late.txt", "SUSPECT");
  ASSERT_TRUE(WaitWarn(Warn(scene, "late.txt", 7, "ProcessingError action=report code=0x0")))
      << scene.Digest();
  EXPECT_EQ(1, scene.Count("WARN", Warn(scene, "late.txt", 7, "Suspicious action=quarantine")));
  EXPECT_EQ(1, scene.Count("ERROR", "in processing request [" + scene.Vol("late.txt") +
                                        "] size=7: UpdateBlockStat: execute error"));

  // quvexd gone: the scan fails.
  scene.StopScanner();
  Offer("unscanned.txt", "clean");
  ASSERT_TRUE(WaitWarn(Warn(scene, "unscanned.txt", 5, "ProcessingError action=report code=0x0")))
      << scene.Digest();
  EXPECT_EQ(1, scene.Count("ERROR", "in processing request [" + scene.Vol("unscanned.txt") +
                                        "] size=5: "));
  EXPECT_TRUE(boost::filesystem::exists(scene.Backing("unscanned.txt")));

  // No file above got an infection record.
  EXPECT_TRUE(scene.Records("virstatex").empty()) << Records();
}

}  // namespace
}  // namespace quvex
