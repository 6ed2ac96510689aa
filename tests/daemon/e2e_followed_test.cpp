// The daemon as a process, end to end: what a user does to an infected
// file's directory between the file's write and its scan, alone or combined
// (a rename with a backslash in a name, another user's directory named
// with the backslash of its path renamed, a rename to a name that reads as
// the directory itself or its parent, a name with empty or "." components, a
// link or a decoy where the directory was, a rename while the file waits for
// a lease's break or is in the middle of its action), never keeps the file
// from its scan: it is quarantined where it is at the end.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/qx_log_escape.h"
#include "base/support/held_lease.h"
#include "daemon/support/e2e_scene.h"

namespace quvex {
namespace {

using test_support::E2eScene;
using test_support::kE2eEicar;

enum class When {
  kBeforeListing,  // everything within one epoch: the listing holds it all
  kAfterQueueing,  // the file's request waits while its one worker is held
};

// One step a user takes on the volume, through the mount.
struct Step {
  enum Kind { kRename, kLink, kMakeDirectory, kRemoveDirectory, kWriteClean, kWriteEmpty } kind;
  std::string from;
  std::string to;
};

struct Row {
  const char* what;
  When when;
  std::vector<std::string> directories;  // made behind the volume first
  std::string written;                   // the infected file, through the mount
  std::vector<Step> steps;               // after the write
  std::string now;                       // where the infected file is then
  std::vector<std::string> decoys = {};  // empty files written behind the volume first
  std::vector<std::string> clean = {};   // clean files written behind the volume first
};

const std::vector<Row> kRows = {
    {"a file named with a backslash beside a directory of its first component, renamed",
     When::kBeforeListing,
     {"b1"},
     "b1\\evil.com",
     {{Step::kRename, "b1", "b1z"}},
     "b1\\evil.com"},
    {"a file below two directories beside a directory named with their backslash, renamed",
     When::kBeforeListing,
     {"b2/y", "b2\\y"},
     "b2/y/evil.com",
     {{Step::kRename, "b2\\y", "b2z"}},
     "b2/y/evil.com"},
    {"a directory named with a backslash, renamed after the file was queued",
     When::kAfterQueueing,
     {"b3\\r"},
     "b3\\r/evil.com",
     {{Step::kRename, "b3\\r", "b3z"}},
     "b3z/evil.com"},
    {"a link where the directory was",
     When::kAfterQueueing,
     {"l1"},
     "l1/evil.com",
     {{Step::kRename, "l1", "l1z"}, {Step::kLink, "l1z", "l1"}},
     "l1z/evil.com"},
    {"a decoy where the directory was",
     When::kAfterQueueing,
     {"k1"},
     "k1/evil.com",
     {{Step::kRename, "k1", "k1z"}, {Step::kMakeDirectory, "k1", ""}, {Step::kWriteClean, "k1/evil.com", ""}},
     "k1z/evil.com"},
    {"a decoy where the directory was, before the listing",
     When::kBeforeListing,
     {"k2"},
     "k2/evil.com",
     {{Step::kRename, "k2", "k2z"}, {Step::kMakeDirectory, "k2", ""}, {Step::kWriteClean, "k2/evil.com", ""}},
     "k2z/evil.com"},
    // A rename of one reading of a name takes nothing from another reading:
    // another user's directory literally named with the backslash, renamed,
    // leaves the file where the renames of its own directories put it; and
    // the size of the other reading's file is not the moved file's.
    {"a directory named with the backslash of another's path, renamed before that path's top",
     When::kBeforeListing,
     {"p1/sub", "p1\\sub"},
     "p1/sub/evil.com",
     {{Step::kRename, "p1\\sub", "p1z"}, {Step::kRename, "p1", "p1y"}},
     "p1y/sub/evil.com",
     {"p1\\sub/evil.com"}},
    {"a directory named with the backslash of another's path, renamed while the file waits",
     When::kAfterQueueing,
     {"p2/sub", "p2\\sub"},
     "p2/sub/evil.com",
     {{Step::kRename, "p2\\sub", "p2z"}, {Step::kRename, "p2", "p2y"}},
     "p2y/sub/evil.com",
     {"p2\\sub/evil.com"}},
    {"a file below a literal name, its directory's first component renamed first",
     When::kAfterQueueing,
     {"p3\\sub", "p3"},
     "p3\\sub/evil.com",
     {{Step::kRename, "p3", "p3y"}, {Step::kRename, "p3\\sub", "p3z"}},
     "p3z/evil.com"},
    {"a directory named with the backslash of another's path, renamed, a decoy made in its place",
     When::kAfterQueueing,
     {"p4/sub", "p4\\sub"},
     "p4/sub/evil.com",
     {{Step::kRename, "p4\\sub", "p4z"},
      {Step::kMakeDirectory, "p4\\sub", ""},
      {Step::kWriteClean, "p4\\sub/evil.com", ""},
      {Step::kRename, "p4", "p4y"}},
     "p4y/sub/evil.com",
     {"p4\\sub/evil.com"}},
    // Renames a file system makes that read as a move into the directory
    // itself or onto its parent when every backslash is a separator.
    // What happens to one reading's file happens to that file alone: a
    // rename, a check, a size or a deletion of another user's directory
    // named with the backslash of the path takes nothing from the file.
    {"another's directory named with the backslash of the path, holding a clean file, renamed",
     When::kAfterQueueing,
     {"p5/sub", "p5\\sub"},
     "p5/sub/evil.com",
     {{Step::kRename, "p5\\sub", "p5z"}},
     "p5/sub/evil.com",
     {},
     {"p5\\sub/evil.com"}},
    {"another's empty directory named with the backslash of the path, renamed", When::kAfterQueueing,
     {"p6/sub", "p6\\sub"}, "p6/sub/evil.com", {{Step::kRename, "p6\\sub", "p6z"}}, "p6/sub/evil.com"},
    {"the path's top renamed, then another's directory named with its backslash, holding a clean file",
     When::kAfterQueueing,
     {"p7/sub", "p7\\sub"},
     "p7/sub/evil.com",
     {{Step::kRename, "p7", "p7y"}, {Step::kRename, "p7\\sub", "p7z"}},
     "p7y/sub/evil.com",
     {},
     {"p7\\sub/evil.com"}},
    {"an empty file written in another's directory named with the backslash, the path's top renamed",
     When::kBeforeListing,
     {"p8/sub", "p8\\sub"},
     "p8/sub/evil.com",
     {{Step::kWriteEmpty, "p8\\sub/evil.com", ""}, {Step::kRename, "p8", "p8y"}},
     "p8y/sub/evil.com"},
    {"a directory named with the backslash of the path made and deleted, the directory renamed",
     When::kAfterQueueing,
     {"p9/dl"},
     "p9/dl/evil.com",
     {{Step::kMakeDirectory, "p9\\dl", ""}, {Step::kRemoveDirectory, "p9\\dl", ""}, {Step::kRename, "p9/dl", "p9/dl2"}},
     "p9/dl2/evil.com"},
    {"a directory renamed to its name and a backslash", When::kBeforeListing, {"q1"}, "q1/evil.com",
     {{Step::kRename, "q1", "q1\\x"}}, "q1\\x/evil.com"},
    {"a directory named with a backslash renamed to its first component", When::kBeforeListing,
     {"q2\\b"}, "q2\\b/evil.com", {{Step::kRename, "q2\\b", "q2"}}, "q2/evil.com"},
    {"a directory named with a backslash renamed below the path it reads as", When::kBeforeListing,
     {"q3\\b", "q3/b"}, "q3\\b/evil.com", {{Step::kRename, "q3\\b", "q3/b/c"}}, "q3/b/c/evil.com"},
    {"a directory renamed to its name and a backslash, after the file was queued", When::kAfterQueueing,
     {"q4"}, "q4/evil.com", {{Step::kRename, "q4", "q4\\x"}}, "q4\\x/evil.com"},
    {"a directory named with a backslash renamed to its first component, after the file was queued",
     When::kAfterQueueing, {"q7\\b"}, "q7\\b/evil.com", {{Step::kRename, "q7\\b", "q7"}}, "q7/evil.com"},
    {"a directory named with a backslash renamed below the path it reads as, after the file was queued",
     When::kAfterQueueing, {"q8\\b", "q8/b"}, "q8\\b/evil.com", {{Step::kRename, "q8\\b", "q8/b/c"}},
     "q8/b/c/evil.com"},
    {"a directory renamed to its name and a trailing backslash", When::kBeforeListing, {"q5"}, "q5/evil.com",
     {{Step::kRename, "q5", "q5\\"}}, "q5\\/evil.com"},
    {"a directory renamed to its name after a dot and a backslash", When::kAfterQueueing, {"q6"},
     "q6/evil.com", {{Step::kRename, "q6", ".\\q6"}}, ".\\q6/evil.com"},
    // Names whose backslash readings have empty or "." components keep them
    // when their directory moves.
    {"a file name ending with a backslash", When::kBeforeListing, {"e1"}, "e1/evil.com\\",
     {{Step::kRename, "e1", "e1z"}}, "e1z/evil.com\\"},
    {"a file name with a doubled backslash", When::kBeforeListing, {"e2"}, "e2/a\\\\b.com",
     {{Step::kRename, "e2", "e2z"}}, "e2z/a\\\\b.com"},
    {"a file name beginning with a dot and a backslash", When::kBeforeListing, {"e3"}, "e3/.\\evil.com",
     {{Step::kRename, "e3", "e3z"}}, "e3z/.\\evil.com"},
    {"a file name ending with a backslash and a dot", When::kBeforeListing, {"e4"}, "e4/x\\.",
     {{Step::kRename, "e4", "e4z"}}, "e4z/x\\."},
    {"a file name ending with a backslash, after the file was queued", When::kAfterQueueing, {"e5"},
     "e5/evil.com\\", {{Step::kRename, "e5", "e5z"}}, "e5z/evil.com\\"},
};

const char kClean[] = "clean";

void Take(const E2eScene& scene, const Step& step) {
  switch (step.kind) {
    case Step::kRename:
      ASSERT_EQ(0, std::rename(scene.Vol(step.from).c_str(), scene.Vol(step.to).c_str())) << step.from;
      break;
    case Step::kLink:
      ASSERT_EQ(0, ::symlink(step.from.c_str(), scene.Vol(step.to).c_str())) << step.to;
      break;
    case Step::kMakeDirectory:
      ASSERT_TRUE(boost::filesystem::create_directory(scene.Vol(step.from))) << step.from;
      break;
    case Step::kRemoveDirectory:
      ASSERT_EQ(0, ::rmdir(scene.Vol(step.from).c_str())) << step.from;
      break;
    case Step::kWriteClean:
      scene.Write(step.from, kClean);
      break;
    case Step::kWriteEmpty:
      scene.Write(step.from, "");
      break;
  }
}

std::string Quarantined(const E2eScene& scene, const std::string& name) {
  return base::ForDisplay("[" + scene.Vol(name) + "] size=" + std::to_string(std::string(kE2eEicar).size()) +
                          " setting=Incurable action=quarantine");
}

// In both forms of the names NSS lists.
class E2eFollowedTest : public ::testing::TestWithParam<test_support::NssNameForm> {
 protected:
  void SetUp() override {
    QX_SKIP_WITHOUT_FUSE();
    E2eScene::Options options;
    options.event_names = GetParam();
    options.config = {"NSS/CheckPoolOptions=1-1", "Actions/Infected=quarantine", "NSS/ExcludedPaths=VOL1/ex"};
    m_scene.reset(new E2eScene(options));
    m_daemon = m_scene->Start();
    ASSERT_TRUE(m_daemon->Started()) << m_scene->Digest();
    for (const Row& row : kRows) {
      for (const std::string& directory : row.directories) {
        boost::filesystem::create_directories(m_scene->Backing(directory));
      }
      for (const std::string& file : row.decoys) m_scene->WriteBehind(file, "");
      for (const std::string& file : row.clean) m_scene->WriteBehind(file, kClean);
    }
  }

  // The rows of `when`: their files written, and their steps taken, at the
  // moment that names.
  void Play(When when) {
    for (const Row& row : kRows) {
      if (row.when != when) continue;
      m_scene->Write(row.written, kE2eEicar);
      if (when == When::kAfterQueueing) {
        ASSERT_TRUE(m_scene->WaitForMessage(
            "DEBUG", base::ForDisplay("Add to queue: [" + m_scene->Vol(row.written) + "]")))
            << row.what << m_scene->Digest();
      }
      for (const Step& step : row.steps) Take(*m_scene, step);
    }
  }

  std::unique_ptr<E2eScene> m_scene;
  std::unique_ptr<test_support::E2eDaemon> m_daemon;
};

TEST_P(E2eFollowedTest, AnInfectedFileIsQuarantinedWhereverItsDirectoryWent) {
  E2eScene& scene = *m_scene;
  scene.Nss().StallNext("VOL1:changeEventEpoch");
  scene.Nss().WaitStalled(1);
  Play(When::kBeforeListing);
  scene.Nss().Release();

  // The one worker is held in the quarantine of a file whose directory is
  // renamed meanwhile: its action fails at the old path, and the file is
  // quarantined where it went.
  boost::filesystem::create_directories(scene.Backing("o1"));
  scene.Nss().StallNext("files.cmd:standardInfo");
  scene.Write("o1/evil.com", kE2eEicar);
  scene.Nss().WaitStalled(1);
  Play(When::kAfterQueueing);
  ASSERT_EQ(0, std::rename(scene.Vol("o1").c_str(), scene.Vol("o1z").c_str()));
  scene.Nss().Release();

  // A file waits for the break of a lease its owner holds while its
  // directory is renamed: once the lease is gone, what the waiting worker
  // finds tells what is left to check, and the file is quarantined where
  // it went.
  test_support::LeaseBreakTime break_time(120);
  test_support::HeldLeases leases;
  boost::filesystem::create_directories(scene.Backing("m1"));
  scene.WriteBehind("m1/evil.com", kE2eEicar);
  ASSERT_TRUE(leases.Take(scene.Vol("m1/evil.com")));
  scene.Nss().InjectEvent("VOL1", "<file><name>" + test_support::NssEventName("m1/evil.com", GetParam()) +
                                      "</name><action>1</action><size>" +
                                      std::to_string(std::string(kE2eEicar).size()) + "</size></file>");
  const auto waits = [&](const std::string& name) {
    return scene.WaitForMessage("DEBUG", "[" + scene.Vol(name) + "] size=" +
                                             std::to_string(std::string(kE2eEicar).size()) +
                                             " - waits for the break of a lease on it");
  };
  ASSERT_TRUE(waits("m1/evil.com")) << scene.Digest();
  ASSERT_EQ(0, std::rename(scene.Vol("m1").c_str(), scene.Vol("m1z").c_str()));
  leases.Release();

  std::vector<std::pair<std::string, std::string>> expected{{"in the middle of its action", "o1z/evil.com"},
                                                            {"waiting for a lease's break", "m1z/evil.com"}};
  for (const Row& row : kRows) expected.emplace_back(row.what, row.now);
  for (const auto& file : expected) {
    EXPECT_TRUE(scene.WaitForMessage("WARN", Quarantined(scene, file.second))) << file.first;
  }
  for (const auto& file : expected) {
    EXPECT_FALSE(boost::filesystem::exists(scene.Backing(file.second))) << file.first;
  }
  if (HasFailure()) ADD_FAILURE() << scene.Digest();
}

// The lookup of a file waits behind an earlier one while its directory is
// renamed away, and misses it; the directory comes back before the renames
// are listed. Nothing reached the file at its name, so it is checked there,
// and the lookup that missed it never fails.
TEST_P(E2eFollowedTest, AFileWhoseLookupMissedItIsQuarantinedWhenItsDirectoryComesBack) {
  E2eScene& scene = *m_scene;
  boost::filesystem::create_directories(scene.Backing("b4"));
  scene.WriteBehind("first.txt", kClean);
  scene.WriteBehind("b4/evil.com", kE2eEicar);
  const auto written = [&](const std::string& name, const std::string& contents) {
    return "<file><name>" + test_support::NssEventName(name, GetParam()) + "</name><action>1</action><size>" +
           std::to_string(contents.size()) + "</size></file>";
  };
  scene.Nss().StallNext("files.cmd:idInfo");
  scene.Nss().InjectEvent("VOL1", written("first.txt", kClean) + written("b4/evil.com", kE2eEicar));
  scene.Nss().WaitStalled(1);
  ASSERT_EQ(0, std::rename(scene.Vol("b4").c_str(), scene.Vol("b4z").c_str()));
  scene.Nss().Release();
  ASSERT_TRUE(scene.WaitForMessage(
      "DEBUG", base::ForDisplay("[" + scene.Vol("b4/evil.com") + "] size=" +
                                std::to_string(std::string(kE2eEicar).size()) + " - not found by its lookup")))
      << scene.Digest();
  ASSERT_EQ(0, std::rename(scene.Vol("b4z").c_str(), scene.Vol("b4").c_str()));

  EXPECT_TRUE(scene.WaitForMessage("WARN", Quarantined(scene, "b4/evil.com"))) << scene.Digest();
  EXPECT_FALSE(boost::filesystem::exists(scene.Backing("b4/evil.com")));
  EXPECT_EQ(0, scene.Count("ERROR", "Error in processing some file")) << scene.Digest();
}

// A file written under a path the daemon does not scan is skipped, as
// configured; its directory renamed out of that path, long after, brings it
// where every file is scanned: it is quarantined there.
TEST_P(E2eFollowedTest, AFileMovedOutOfAnExcludedPathIsQuarantinedWhereItWent) {
  E2eScene& scene = *m_scene;
  boost::filesystem::create_directories(scene.Backing("ex/sub"));
  scene.Write("ex/sub/evil.com", kE2eEicar);
  ASSERT_TRUE(scene.WaitForMessage("INFO", base::ForDisplay("[" + scene.Vol("ex/sub/evil.com") + "] size=" +
                                                            std::to_string(std::string(kE2eEicar).size()) +
                                                            " in ExcludedPaths -> skip check")))
      << scene.Digest();
  // Long after: the file's following has ended.
  scene.Write("later.txt", kClean);
  ASSERT_TRUE(scene.WaitForMessage("INFO", base::ForDisplay("[" + scene.Vol("later.txt") + "] size=5 - ok")));
  scene.Write("later2.txt", kClean);
  ASSERT_TRUE(scene.WaitForMessage("INFO", base::ForDisplay("[" + scene.Vol("later2.txt") + "] size=5 - ok")));
  ASSERT_EQ(0, std::rename(scene.Vol("ex/sub").c_str(), scene.Vol("pub").c_str()));
  EXPECT_TRUE(scene.WaitForMessage("WARN", Quarantined(scene, "pub/evil.com"))) << scene.Digest();
  EXPECT_FALSE(boost::filesystem::exists(scene.Backing("pub/evil.com")));
}

INSTANTIATE_TEST_SUITE_P(NameForms, E2eFollowedTest,
                         ::testing::Values(test_support::NssNameForm::kBackslash,
                                           test_support::NssNameForm::kSlash),
                         test_support::NssNameFormTestName);

}  // namespace
}  // namespace quvex
