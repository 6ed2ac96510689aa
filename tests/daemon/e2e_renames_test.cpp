// The daemon as a process, end to end: a file whose directory is renamed
// after the file was written, before its listing or after its request was
// queued, is scanned where it went; and a name with backslashes has every
// file it can denote scanned, a decoy's neighbour included.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/qx_log_escape.h"
#include "daemon/support/e2e_scene.h"

namespace quvex {
namespace {

using test_support::E2eScene;
using test_support::kE2eEicar;

// A file written into a directory, then moved by directory renames.
struct Move {
  const char* what;
  std::vector<std::string> directories;  // made behind the volume first
  std::string written;
  std::vector<std::pair<std::string, std::string>> renames;  // through the mount, in order
  std::string now;                                           // where the file is then
};

const std::vector<Move> kMoves = {
    {"a rename", {"m1"}, "m1/file.com", {{"m1", "m1b"}}, "m1b/file.com"},
    {"a chain of renames", {"m2"}, "m2/file.com", {{"m2", "m2b"}, {"m2b", "m2c"}}, "m2c/file.com"},
    {"a rename two levels up", {"m3/sub"}, "m3/sub/file.com", {{"m3", "m3b"}}, "m3b/sub/file.com"},
    {"a move into another directory",
     {"m4", "other"},
     "m4/file.com",
     {{"m4", "other/m4"}},
     "other/m4/file.com"},
};

const char kClean[] = "clean";

void MakeDirectories(const E2eScene& scene) {
  for (const Move& move : kMoves) {
    for (const std::string& directory : move.directories) {
      boost::filesystem::create_directories(scene.Backing(directory));
    }
  }
}

void WriteFiles(const E2eScene& scene) {
  for (const Move& move : kMoves) scene.Write(move.written, kClean);
}

void RenameDirectories(const E2eScene& scene) {
  for (const Move& move : kMoves) {
    for (const auto& rename : move.renames) {
      ASSERT_EQ(0, std::rename(scene.Vol(rename.first).c_str(), scene.Vol(rename.second).c_str()))
          << move.what;
    }
  }
}

std::string Clean(const E2eScene& scene, const std::string& name) {
  return "[" + scene.Vol(name) + "] size=" + std::to_string(sizeof kClean - 1) + " - ok";
}

// Every moved file gets its verdict where it is now.
void ExpectScannedWhereTheyWent(const E2eScene& scene) {
  ASSERT_TRUE(test_support::E2eWaitFor([&] {
    for (const Move& move : kMoves) {
      if (scene.Count("INFO", Clean(scene, move.now)) == 0) return false;
    }
    return true;
  })) << scene.Digest();
  for (const Move& move : kMoves) {
    EXPECT_EQ(1, scene.Count("INFO", Clean(scene, move.now))) << move.what;
  }
}

// The moves, in both forms of the names NSS lists.
class E2eMovesTest : public ::testing::TestWithParam<test_support::NssNameForm> {};

// Written and moved within one epoch: the listing holds the file's event and,
// after it, the renames.
TEST_P(E2eMovesTest, AFileMovedBeforeItsListingIsScannedWhereItWent) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.event_names = GetParam();
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  MakeDirectories(scene);

  scene.Nss().StallNext("VOL1:changeEventEpoch");
  scene.Nss().WaitStalled(1);
  WriteFiles(scene);
  RenameDirectories(scene);
  scene.Nss().Release();

  ExpectScannedWhereTheyWent(scene);
  EXPECT_TRUE(scene.Messages("ERROR").empty()) << scene.Digest();
}

// Moved while its request waits in the queue: the one worker is held in the
// quarantine of a first file (its attribute request to NSS stalls), with a
// directory of many files among the moved ones. The requests that wait move
// with their directories: each file is opened where it is now, with no
// ERROR line, no ProcessingError action and no lookup there, whether the
// renames are listed before the worker comes to it (`listed_first`) or the
// worker finds nothing at the old path first. A file deleted meanwhile is
// really gone: its open fails with its ERROR line and action, and it is
// forgotten without a word.
void ExpectQueuedFilesOpenedWhereTheyWent(test_support::NssNameForm form, bool listed_first) {
  E2eScene::Options options;
  options.event_names = form;
  options.config = {"NSS/CheckPoolOptions=1-1", "Actions/Infected=quarantine"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  MakeDirectories(scene);
  const int kWaiting = 40;
  boost::filesystem::create_directories(scene.Backing("q"));

  scene.Nss().StallNext("files.cmd:standardInfo");
  scene.Write("first.com", kE2eEicar);
  scene.Nss().WaitStalled(1);
  WriteFiles(scene);
  for (int i = 0; i < kWaiting; ++i) scene.Write("q/f" + std::to_string(i) + ".com", kClean);
  scene.Write("deleted.com", kClean);
  for (const Move& move : kMoves) {
    ASSERT_TRUE(scene.WaitForMessage("DEBUG", "Add to queue: [" + scene.Vol(move.written) + "]"))
        << scene.Digest();
  }
  ASSERT_TRUE(scene.WaitForMessage("DEBUG", "Add to queue: [" + scene.Vol("deleted.com") + "]"))
      << scene.Digest();
  ASSERT_TRUE(scene.WaitForMessage("DEBUG", "Add to queue: [" + scene.Vol("q/f" + std::to_string(kWaiting - 1) + ".com") + "]"))
      << scene.Digest();
  scene.Nss().ClearRequests();
  RenameDirectories(scene);
  ASSERT_EQ(0, std::rename(scene.Vol("q").c_str(), scene.Vol("q2").c_str()));
  ASSERT_EQ(0, std::remove(scene.Vol("deleted.com").c_str()));
  if (listed_first) {
    // Every rename listed, and the deletion.
    ASSERT_TRUE(scene.WaitForMessage("DEBUG", "ignore directory modification", 6)) << scene.Digest();
    ASSERT_TRUE(scene.WaitForMessage("DEBUG", "ignore delete action on file")) << scene.Digest();
  }
  scene.Nss().Release();

  ExpectScannedWhereTheyWent(scene);
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_TRUE(scene.WaitForMessage("INFO", Clean(scene, "q2/f" + std::to_string(i) + ".com"))) << i;
  }
  ASSERT_TRUE(scene.WaitForMessage("ERROR", "in processing request [" + scene.Vol("deleted.com") + "]"))
      << scene.Digest();
  ASSERT_TRUE(scene.WaitForMessage("WARN", "setting=ProcessingError")) << scene.Digest();
  EXPECT_EQ(1, scene.Count("ERROR", "in processing request")) << scene.Digest();
  EXPECT_EQ(1, scene.Count("WARN", "setting=ProcessingError")) << scene.Digest();
  for (const test_support::LoggedRequest& request : scene.Nss().Requests()) {
    EXPECT_EQ(std::string::npos, request.text.find("idInfo")) << request.text;
  }
  EXPECT_EQ(0, scene.Count("WARN", "not found at its path")) << scene.Digest();
}

TEST_P(E2eMovesTest, AFileMovedAfterItWasQueuedIsOpenedWhereItWentOnceTheRenameIsListed) {
  QX_SKIP_WITHOUT_FUSE();
  ExpectQueuedFilesOpenedWhereTheyWent(GetParam(), true);
}

TEST_P(E2eMovesTest, AFileMovedAfterItWasQueuedIsOpenedWhereItWentWhenItsWorkerComesFirst) {
  QX_SKIP_WITHOUT_FUSE();
  ExpectQueuedFilesOpenedWhereTheyWent(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(NameForms, E2eMovesTest,
                         ::testing::Values(test_support::NssNameForm::kBackslash,
                                           test_support::NssNameForm::kSlash),
                         test_support::NssNameFormTestName);

// A backslash in a Linux name is kept in the event's name, where it reads as
// a separator too: each file the name can denote is scanned, with its own
// size.
TEST(E2eRenamesTest, EveryFileANameWithBackslashesCanDenoteIsScanned) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  // A flagged file is only reported: it stays where it is.
  options.scanner_rules = {"FLAG code=0x40 virus=Flag short=Flag,S ext=0x40:1"};
  options.config = {"Actions/Suspicious=report"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  const struct {
    const char* what;
    std::vector<std::string> behind;  // made behind the volume: clean files, directories
    std::string written;              // the flagged file, through the mount
  } cases[] = {
      {"a literal backslash", {}, "a\\b.com"},
      {"a clean decoy beside it", {"c/d.com"}, "c\\d.com"},
      {"a literal backslash below a directory", {"e/"}, "e/f\\g.com"},
  };
  const std::string flagged = "FLAG";
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    for (const std::string& name : c.behind) {
      boost::filesystem::create_directories(boost::filesystem::path(scene.Backing(name)).parent_path());
      if (name.back() == '/') continue;
      scene.WriteBehind(name, kClean);
      expected.push_back(base::ForDisplay(Clean(scene, name)));
    }
    scene.Write(c.written, flagged);
    expected.push_back(base::ForDisplay("[" + scene.Vol(c.written) + "] size=" +
                                        std::to_string(flagged.size()) +
                                        " setting=Suspicious action=report"));
  }
  ASSERT_TRUE(test_support::E2eWaitFor([&] {
    for (const std::string& line : expected) {
      if (scene.Count("INFO", line) + scene.Count("WARN", line) == 0) return false;
    }
    return true;
  })) << scene.Digest();
  EXPECT_TRUE(scene.Messages("ERROR").empty()) << scene.Digest();
}

}  // namespace
}  // namespace quvex
