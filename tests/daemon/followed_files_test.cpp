// FollowedFiles: when a followed file is checked again where a rename put
// it, when it is forgotten, the bounds of what is kept with the line each
// drop gives, and the hand-over of a request whose file a worker could not
// open.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "nss/daemon/followed_files.h"
#include "nss/daemon/gone_files.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace nss {
namespace {

using Clock = FollowedFiles::Clock;

request_t Request(const std::string& path) {
  return request_t(new CheckRequest(path, 7, ""), CheckRequest::deleter());
}

class FollowedFilesTest : public ::testing::Test {
 protected:
  // A change of `name` (NSS form) whose one request at `path` the returned
  // origin stands for; the listing's own hold has ended.
  std::shared_ptr<RequestOrigin> Queue(const std::string& name, const std::string& path) {
    FollowedFile* file = m_followed->Listed(name);
    m_followed->NamesToCheck(file, name, 7);
    std::shared_ptr<RequestOrigin> origin = m_followed->Origin(file, path, 7);
    m_followed->Release(file);
    return origin;
  }
  // The names each moved file is to be checked under, its hold ended.
  std::vector<std::string> Moves() {
    std::vector<std::string> names;
    for (const FollowedFiles::Move& move : m_followed->TakeMoves()) {
      names.insert(names.end(), move.names.begin(), move.names.end());
      m_followed->Release(move.file);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Messages(const std::string& level) const {
    return test_support::PolicyLogMessages(m_log, level);
  }

  test_support::SyslogCapture m_log;
  Clock::time_point m_now = Clock::now();
  std::shared_ptr<FollowedFiles> m_followed = std::make_shared<FollowedFiles>(
      "/v", 2, std::chrono::seconds(60), [this] { return m_now; });
};

// Whatever its check at the old name found (nothing, a link, a decoy, or the
// file itself before it moved), a file a rename moves is checked where it
// went: while its request waits, and after it ended until its epoch is
// listed. Each new name once.
TEST_F(FollowedFilesTest, AFileARenameMovesIsCheckedWhereItWentOnce) {
  m_followed->BeginPass();
  std::shared_ptr<RequestOrigin> waiting = Queue("\\d\\f.com", "/v/d/f.com");
  Queue("\\e\\g.com", "/v/e/g.com");  // checked and ended: followed still
  m_followed->Renamed("\\d", "\\d2");
  m_followed->Renamed("\\e", "\\e2");
  EXPECT_EQ(std::vector<std::string>({"\\d2\\f.com", "\\e2\\g.com"}), Moves());
  m_followed->Renamed("\\d2", "\\d");
  m_followed->Renamed("\\d", "\\d2");
  EXPECT_TRUE(Moves().empty());
  m_followed->Renamed("\\d2", "\\d3");
  EXPECT_EQ(std::vector<std::string>({"\\d3\\f.com"}), Moves());

  // Once a pass has listed what was open when its request ended, a file is
  // done with; one whose request still waits is not.
  m_followed->BeginPass();
  m_followed->Settle(true);
  EXPECT_EQ(1u, m_followed->Size());
  waiting.reset();
  m_followed->Settle(true);
  EXPECT_EQ(1u, m_followed->Size());
  m_followed->BeginPass();
  m_followed->Settle(false);  // a pass that did not list everything settles nothing
  EXPECT_EQ(1u, m_followed->Size());
  m_followed->Settle(true);
  EXPECT_EQ(0u, m_followed->Size());
  EXPECT_EQ(1u, m_followed->Directories());
  EXPECT_TRUE(Messages("WARN").empty());
}

// A change of a followed file checks its name and where a rename listed
// after it put it, whatever was checked before: its content is new.
TEST_F(FollowedFilesTest, AChangeIsCheckedUnderItsListedNameAndWhereALaterRenamePutIt) {
  Queue("\\d\\f.com", "/v/d/f.com");
  FollowedFile* file = m_followed->Listed("\\d\\f.com");
  m_followed->Renamed("\\d", "\\d2");
  EXPECT_EQ(std::vector<std::string>({"\\d\\f.com", "\\d2\\f.com"}),
            m_followed->NamesToCheck(file, "\\d\\f.com", 7));
  EXPECT_TRUE(Moves().empty());
  m_followed->Release(file);
  EXPECT_EQ(1u, m_followed->Size());
}

TEST_F(FollowedFilesTest, TheBoundsDropTheOldestWithAWarningThatSaysWhereItWas) {
  const auto gone = [this](const std::string& name, const std::string& path) {
    std::shared_ptr<RequestOrigin> origin = Queue(name, path);
    origin->FileGone(Request(path));
  };
  gone("\\a\\f", "/v/a/f");
  m_followed->Renamed("\\a", "\\b");
  Moves();  // checked at /v/b/f, and found gone there too: the test says nothing
  Queue("\\c", "/v/c");
  EXPECT_TRUE(Messages("WARN").empty());
  Queue("\\d", "/v/d");
  m_followed->Deleted("\\d", false);  // deleted: dropped without a word
  gone("\\e", "/v/e");
  EXPECT_EQ(std::vector<std::string>(
                {"[/v/a/f] size=7 - not scanned: not found at its path, and more than 2 files are "
                 "followed on the volume; where it was last known to be: [/v/b/f]",
                 "[/v/c] size=7 - scanned, and not followed any further: more than 2 files are "
                 "followed on the volume"}),
            Messages("WARN"));

  m_log.Clear();
  m_now += std::chrono::seconds(60);
  m_followed->Settle(false);  // exactly the lifetime: still kept
  EXPECT_EQ(2u, m_followed->Size());
  m_now += std::chrono::seconds(1);
  m_followed->Settle(false);
  EXPECT_EQ(std::vector<std::string>({"[/v/e] size=7 - not scanned: not found at its path, and no "
                                      "directory rename listed within 60 s moved it"}),
            Messages("WARN"));
  EXPECT_EQ(0u, m_followed->Size());
}

// A file found gone is named at DEBUG when it is forgotten, unless NSS
// listed its deletion or that of a directory above it.
TEST_F(FollowedFilesTest, AGoneFileIsForgottenQuietlyWhenNssListedItsDeletion) {
  const struct {
    const char* what;
    std::string deleted;
    bool directory;
    bool named;
  } cases[] = {
      {"not deleted", "", false, true},
      {"deleted", "\\d\\e\\f", false, false},
      {"its directory deleted", "\\d\\e", true, false},
      {"a directory above deleted", "\\d", true, false},
      {"another file deleted", "\\d\\e\\g", false, true},
      {"a directory of the same name deleted", "\\d\\e\\f", true, true},
  };
  for (const auto& c : cases) {
    m_log.Clear();
    m_followed->BeginPass();
    Queue("\\d\\e\\f", "/v/d/e/f")->FileGone(Request("/v/d/e/f"));
    if (!c.deleted.empty()) m_followed->Deleted(c.deleted, c.directory);
    m_followed->BeginPass();
    m_followed->Settle(true);
    EXPECT_EQ(0u, m_followed->Size()) << c.what;
    EXPECT_EQ(c.named ? std::vector<std::string>({"[/v/d/e/f] size=7 - not scanned: not found at its "
                                                  "path, and no directory rename moved it"})
                      : std::vector<std::string>(),
              Messages("DEBUG"))
        << c.what;
  }
}

// A directory deletion marks the files below it as they are then: a file
// listed again, or moved there from elsewhere, is not deleted; one whose
// directory moves on is still.
TEST_F(FollowedFilesTest, ADirectoryDeletionReachesTheFilesBelowItThen) {
  const struct {
    const char* what;
    std::vector<std::string> steps;  // "D name", "R from to", "L name"
    std::vector<std::string> named;  // the gone files named when forgotten
  } cases[] = {
      {"its directory deleted", {"D \\d\\e"}, {"/v/x/g"}},
      {"its directory deleted, the file listed again", {"D \\d\\e", "L \\d\\e\\f"}, {"/v/d/e/f", "/v/x/g"}},
      {"its directory deleted, another renamed onto its name", {"D \\d\\e", "R \\x \\d\\e"}, {"/v/x/g"}},
      {"another deleted, then renamed onto its directory", {"D \\x", "R \\x \\d\\e"}, {"/v/d/e/f"}},
      {"a directory above deleted, then its directory renamed away", {"D \\d", "R \\d\\e \\o"}, {"/v/x/g"}},
      {"its directory renamed away, then above deleted", {"R \\d\\e \\o", "D \\d"}, {"/v/d/e/f", "/v/x/g"}},
      {"its directory renamed, then deleted where it went", {"R \\d \\o", "D \\o\\e"}, {"/v/x/g"}},
  };
  for (const auto& c : cases) {
    m_log.Clear();
    m_followed =
        std::make_shared<FollowedFiles>("/v", 10, std::chrono::seconds(60), [this] { return m_now; });
    m_followed->BeginPass();
    Queue("\\d\\e\\f", "/v/d/e/f")->FileGone(Request("/v/d/e/f"));
    Queue("\\x\\g", "/v/x/g")->FileGone(Request("/v/x/g"));
    for (const std::string& step : c.steps) {
      const size_t space = step.find(' ', 2);
      const std::string first = step.substr(2, space - 2);
      if (step[0] == 'D') m_followed->Deleted(first, true);
      if (step[0] == 'R') m_followed->Renamed(first, step.substr(space + 1));
      if (step[0] == 'L') m_followed->Release(m_followed->Listed(first));
    }
    Moves();
    m_followed->BeginPass();
    m_followed->Settle(true);
    std::vector<std::string> named;
    for (const std::string& line : Messages("DEBUG")) named.push_back(line.substr(1, line.find(']') - 1));
    std::sort(named.begin(), named.end());
    EXPECT_EQ(c.named, named) << c.what;
  }
}

// What a listed directory deletion costs does not grow with the followed
// files below the directory.
TEST(FollowedFilesCostTest, ADirectoryDeletionCostsTheSameWhateverLiesBelowIt) {
  std::vector<uint64_t> steps;
  for (const int count : {10, 10000}) {
    FollowedFiles followed("/v", 100000, std::chrono::seconds(60));
    for (int i = 0; i < count; ++i) {
      followed.Release(followed.Listed("\\a\\b\\" + std::to_string(i % 10) + "\\f" + std::to_string(i)));
    }
    const uint64_t before = followed.TreeSteps();
    for (int i = 0; i < 100; ++i) {
      followed.Deleted("\\a", true);
      followed.Deleted("\\a\\b", true);
    }
    steps.push_back(followed.TreeSteps() - before);
  }
  EXPECT_EQ(steps[0], steps[1]);
}

// The origin of every request the NSS collector makes.
class RecordingOrigin : public RequestOrigin {
 public:
  void FileGone(const request_t& request) override { gone.push_back(request->m_filename); }
  std::vector<std::string> gone;
};

TEST(HandOverIfGoneTest, ARequestWhoseFileWasNeverOpenedGoesBackToItsOrigin) {
  test_support::ScratchDir dir;
  const auto origin = std::make_shared<RecordingOrigin>();
  const request_t request = Request(dir / "gone");
  request->m_origin = origin;
  HandOverIfGone(request);
  EXPECT_EQ(std::vector<std::string>({dir / "gone"}), origin->gone);
  // Without an origin nothing happens.
  HandOverIfGone(Request(dir / "gone"));
}

TEST(IsGoneFileTest, OnlyAPathWithNothingAtItIsGone) {
  test_support::ScratchDir dir;
  test_support::WriteWholeFile(dir / "here", "x");
  const struct {
    std::string path;
    bool gone;
  } cases[] = {
      {dir / "gone", true},
      {dir / "gone/below", true},
      {dir / "here/below", true},  // ENOTDIR: a directory on the way is a file now
      {dir / "here", false},
      {dir.Path(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.gone, IsGoneFile(c.path)) << c.path;
}

TEST(ListedFileTest, AFileOfAVolumeThatHasGoneIsNobodysToFollow) {
  auto followed = std::make_shared<FollowedFiles>("/v", 10, std::chrono::seconds(60));
  FollowedFile* file = followed->Listed("\\d\\f");
  std::shared_ptr<RequestOrigin> origin = followed->Origin(file, "/v/d/f", 5);
  followed->Release(file);
  followed.reset();
  origin->FileGone(Request("/v/d/f"));
  origin.reset();
}

}  // namespace
}  // namespace nss
}  // namespace quvex
