// The daemon as a process, end to end: what a user does to an infected
// file's directory between the file's write and its scan, alone or combined
// (a rename with a backslash in a name, a link or a decoy where the
// directory was, a rename while the file waits for a lease's break or is in
// the middle of its action), never keeps the file from its scan: it is
// quarantined where it is at the end.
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
  enum Kind { kRename, kLink, kMakeDirectory, kWriteClean } kind;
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
    case Step::kWriteClean:
      scene.Write(step.from, kClean);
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
    options.config = {"NSS/CheckPoolOptions=1-1", "Actions/Infected=quarantine"};
    m_scene.reset(new E2eScene(options));
    m_daemon = m_scene->Start();
    ASSERT_TRUE(m_daemon->Started()) << m_scene->Digest();
    for (const Row& row : kRows) {
      for (const std::string& directory : row.directories) {
        boost::filesystem::create_directories(m_scene->Backing(directory));
      }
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
  // directory is renamed: the request made for where it went waits for the
  // same break, and the file is quarantined there once the lease is gone.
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
  ASSERT_TRUE(waits("m1z/evil.com")) << scene.Digest();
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
// renamed away, and fails; the directory comes back before the renames are
// listed. Nothing reached the file at its name, so it is checked there.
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
  ASSERT_TRUE(scene.WaitForMessage("ERROR", base::ForDisplay(scene.Vol("b4/evil.com")))) << scene.Digest();
  ASSERT_EQ(0, std::rename(scene.Vol("b4z").c_str(), scene.Vol("b4").c_str()));

  EXPECT_TRUE(scene.WaitForMessage("WARN", Quarantined(scene, "b4/evil.com"))) << scene.Digest();
  EXPECT_FALSE(boost::filesystem::exists(scene.Backing("b4/evil.com")));
}

INSTANTIATE_TEST_SUITE_P(NameForms, E2eFollowedTest,
                         ::testing::Values(test_support::NssNameForm::kBackslash,
                                           test_support::NssNameForm::kSlash),
                         test_support::NssNameFormTestName);

}  // namespace
}  // namespace quvex
