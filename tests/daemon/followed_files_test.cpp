// FollowedFiles: where a waiting request opens its file, when a followed
// file is checked again where a rename put it and with what its last check
// saw, a request taken back after a missed open, when a file is forgotten,
// the bounds of what is kept with the line each drop gives, a rename's
// looks at the volume without the mutex, and the hand-over of a request
// whose file a worker could not open or found another file in place of.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_beneath.h"
#include "base/qx_descriptor.h"
#include "base/support/log_capture.h"
#include "nss/daemon/file_events.h"
#include "nss/daemon/followed_files.h"
#include "nss/daemon/gone_files.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/quarantine_files.h"
#include "nss/policy/scanned_file.h"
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
  // The names each moved file is to be checked under, its hold ended: not
  // the one whose first reading a request moving with it opens.
  std::vector<std::string> Moves() {
    std::vector<std::string> names;
    for (const FollowedFiles::Move& move : m_followed->TakeMoves()) {
      for (const std::string& name : move.names) {
        if (VolumeFilePath("/v", name) != m_followed->OpenedByRequest(move.file)) names.push_back(name);
      }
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

// A request that waits moves with its file: its worker opens the file where
// the renames listed by then have put it, and nothing else is checked for
// it. A file whose requests have ended, or whose worker has opened it, is
// checked where a rename puts it. Once a pass has listed what was open when
// its last request ended, a file is done with.
TEST_F(FollowedFilesTest, AWaitingRequestMovesWithItsFileAndOthersAreCheckedWhereTheyWent) {
  m_followed->BeginPass();
  const request_t waiting = Request("/v/d/f.com");
  waiting->m_origin = Queue("\\d\\f.com", "/v/d/f.com");
  Queue("\\e\\g.com", "/v/e/g.com");  // ended: followed still
  m_followed->Renamed("\\d", "\\d2");
  m_followed->Renamed("\\e", "\\e2");
  EXPECT_EQ(std::vector<std::string>({"\\e2\\g.com"}), Moves());
  EXPECT_EQ("/v/d2/f.com", waiting->m_origin->CurrentPath(*waiting));
  m_followed->Renamed("\\d2", "\\d3");
  EXPECT_TRUE(Moves().empty());
  EXPECT_EQ("/v/d3/f.com", waiting->m_origin->PathToOpen(*waiting));
  waiting->m_filename = "/v/d3/f.com";

  // Opened: a rename listed from now on may have come before the open.
  m_followed->Renamed("\\d3", "\\d4");
  EXPECT_EQ(std::vector<std::string>({"\\d4\\f.com"}), Moves());
  EXPECT_EQ("/v/d3/f.com", waiting->m_origin->CurrentPath(*waiting));

  m_followed->BeginPass();
  m_followed->Settle(true);
  EXPECT_EQ(1u, m_followed->Size());
  waiting->m_origin.reset();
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

// A worker that finds nothing where it opened a request that moves with its
// file hands it back: it waits, moving with the file, until a pass that
// begins later has listed the renames made meanwhile, and is then queued
// again where the file is. Missed there as well, it is handed back again;
// missed twice at one path, it is not.
TEST_F(FollowedFilesTest, ARequestMissedWhereItWasOpenedWaitsForTheNextPassOnce) {
  m_followed->BeginPass();
  const request_t request = Request("/v/d/f.com");
  request->m_origin = Queue("\\d\\f.com", "/v/d/f.com");
  EXPECT_EQ("/v/d/f.com", request->m_origin->PathToOpen(*request));
  EXPECT_TRUE(request->m_origin->TakeBackMissed(request));
  EXPECT_TRUE(m_followed->TakeMissed(false).empty());  // its pass may have listed before the rename
  m_followed->BeginPass();
  m_followed->Renamed("\\d", "\\d2");
  EXPECT_TRUE(Moves().empty());
  const std::vector<request_t> missed = m_followed->TakeMissed(false);
  ASSERT_EQ(1u, missed.size());
  EXPECT_EQ(request, missed[0]);
  EXPECT_EQ("/v/d2/f.com", request->m_origin->CurrentPath(*request));
  request->m_filename = request->m_origin->PathToOpen(*request);
  EXPECT_EQ("/v/d2/f.com", request->m_filename);
  EXPECT_TRUE(request->m_origin->TakeBackMissed(request));
  m_followed->BeginPass();
  ASSERT_EQ(1u, m_followed->TakeMissed(false).size());
  EXPECT_EQ("/v/d2/f.com", request->m_origin->PathToOpen(*request));
  EXPECT_FALSE(request->m_origin->TakeBackMissed(request));
  EXPECT_TRUE(m_followed->TakeMissed(false).empty());
}

// At the stop's last pass every request kept is taken, one missed while
// that pass runs too: the volume goes after it, and a request left behind
// would be dropped without a word.
TEST_F(FollowedFilesTest, TheStopsLastPassTakesEveryMissedRequest) {
  m_followed->BeginPass();
  const request_t request = Request("/v/d/f.com");
  request->m_origin = Queue("\\d\\f.com", "/v/d/f.com");
  request->m_filename = request->m_origin->PathToOpen(*request);
  ASSERT_TRUE(request->m_origin->TakeBackMissed(request));
  EXPECT_TRUE(m_followed->TakeMissed(false).empty());
  EXPECT_EQ(std::vector<request_t>({request}), m_followed->TakeMissed(true));
}

// A waiting request that moves with its file no longer holds the file's
// place: one dropped before its worker opened it leaves the file to be
// checked where a rename puts it.
TEST_F(FollowedFilesTest, AWaitingRequestDroppedUnopenedLeavesTheFileToTheRenames) {
  std::shared_ptr<RequestOrigin> waiting = Queue("\\d\\f.com", "/v/d/f.com");
  m_followed->Renamed("\\d", "\\d2");
  EXPECT_TRUE(Moves().empty());
  waiting.reset();
  m_followed->Renamed("\\d2", "\\d3");
  EXPECT_EQ(std::vector<std::string>({"\\d3\\f.com"}), Moves());
}

// Only a check that reached the file counts: where the lookup or the open
// found nothing, a rename away and back leaves the file to be checked again
// at its old name; where a check reached it, each move carries what that
// check saw, for the volume to compare with what stands there.
TEST_F(FollowedFilesTest, OnlyACheckThatReachedTheFileTellsWhatItSaw) {
  const request_t request = Request("/v/d/f.com");
  request->m_origin = Queue("\\d\\f.com", "/v/d/f.com");
  EXPECT_EQ("/v/d/f.com", request->m_origin->PathToOpen(*request));
  request->m_origin->FileGone(request);
  request->m_origin.reset();
  m_followed->Renamed("\\d", "\\d2");
  m_followed->Renamed("\\d2", "\\d");
  std::vector<FollowedFiles::Move> moves = m_followed->TakeMoves();
  ASSERT_EQ(1u, moves.size());
  EXPECT_EQ(std::vector<std::string>({"\\d\\f.com"}), moves[0].names);
  m_followed->Refresh(&moves[0]);
  EXPECT_TRUE(moves[0].checked.empty());
  m_followed->Release(moves[0].file);

  struct stat seen = {};
  seen.st_dev = 3;
  seen.st_ino = 4;
  seen.st_size = 7;
  seen.st_mtim.tv_sec = 5;
  m_followed->Reached(moves[0].file, FileIdentity::Of(seen), "/v/d/f.com");
  m_followed->Renamed("\\d", "\\d2");
  moves = m_followed->TakeMoves();
  ASSERT_EQ(1u, moves.size());
  m_followed->Refresh(&moves[0]);
  EXPECT_TRUE(moves[0].checked == std::vector<FileIdentity>{FileIdentity::Of(seen)});
  m_followed->Release(moves[0].file);

  // A change: what a check saw before is no longer what the file holds.
  FollowedFile* file = m_followed->Listed("\\d2\\f.com");
  m_followed->NamesToCheck(file, "\\d2\\f.com", 7);
  m_followed->Release(file);
  m_followed->Renamed("\\d2", "\\d3");
  moves = m_followed->TakeMoves();
  ASSERT_EQ(1u, moves.size());
  m_followed->Refresh(&moves[0]);
  EXPECT_TRUE(moves[0].checked.empty());
  m_followed->Release(moves[0].file);
}

// A change of a followed file checks its name and where a rename listed
// after it put it, whatever was checked before: its content is new. The
// request at the new place moves with the file from then on.
TEST_F(FollowedFilesTest, AChangeIsCheckedUnderItsListedNameAndWhereALaterRenamePutIt) {
  Queue("\\d\\f.com", "/v/d/f.com");
  FollowedFile* file = m_followed->Listed("\\d\\f.com");
  m_followed->Renamed("\\d", "\\d2");
  EXPECT_EQ(std::vector<std::string>({"\\d\\f.com", "\\d2\\f.com"}),
            m_followed->NamesToCheck(file, "\\d\\f.com", 7));
  const request_t old_place = Request("/v/d/f.com");
  old_place->m_origin = m_followed->Origin(file, "/v/d/f.com", 7);
  const request_t new_place = Request("/v/d2/f.com");
  new_place->m_origin = m_followed->Origin(file, "/v/d2/f.com", 7);
  m_followed->Release(file);
  EXPECT_TRUE(Moves().empty());
  m_followed->Renamed("\\d2", "\\d3");
  EXPECT_TRUE(Moves().empty());
  EXPECT_EQ("/v/d/f.com", old_place->m_origin->CurrentPath(*old_place));
  EXPECT_EQ("/v/d3/f.com", new_place->m_origin->CurrentPath(*new_place));
  EXPECT_EQ(1u, m_followed->Size());
}

// A rename whose name may have denoted another reading's directory holds a
// waiting request back where that rename found its file, and the sure
// renames listed later move it from there, in both forms of the names.
TEST_F(FollowedFilesTest, ARequestAnUncertainRenameHoldsBackMovesWithTheSureRenamesOfWhereItStayed) {
  const struct {
    const char* listed;
    const char* users_reading;
    const char* users_new_name;
    const char* roots_top;
    const char* roots_new_top;
  } forms[] = {
      {"\\sh\\p\\sub\\evil.com", "\\sh\\p\\sub", "\\sh\\atk", "\\sh\\p", "\\sh\\p2"},
      {"/sh/p/sub/evil.com", "/sh/p\\sub", "/sh/atk", "/sh/p", "/sh/p2"},
  };
  for (const auto& form : forms) {
    const request_t waiting = Request("/v/sh/p/sub/evil.com");
    waiting->m_origin = Queue(form.listed, "/v/sh/p/sub/evil.com");
    m_followed->Renamed(form.users_reading, form.users_new_name, false);
    EXPECT_EQ("/v/sh/p/sub/evil.com", waiting->m_origin->CurrentPath(*waiting)) << form.listed;
    m_followed->Renamed(form.roots_top, form.roots_new_top, true);
    EXPECT_EQ("/v/sh/p2/sub/evil.com", waiting->m_origin->CurrentPath(*waiting)) << form.listed;
    m_followed->Renamed(form.roots_new_top, form.roots_top, true);
    EXPECT_EQ("/v/sh/p/sub/evil.com", waiting->m_origin->CurrentPath(*waiting)) << form.listed;
  }
}

// A rename asks the volume whether something still stands where it takes a
// node from, and a busy volume may take long to answer: the workers have
// the files' mutex meanwhile. A file that a worker lets go of meanwhile
// leaves the tree once the rename is done, and the answers count: a waiting
// request moves with its file only where nothing stood.
TEST_F(FollowedFilesTest, ARenamesLooksAtTheVolumeLeaveTheMutexToTheWorkers) {
  const struct {
    bool gone;
    const char* opened_at;
  } cases[] = {{true, "/v/u/x/f"}, {false, "/v/u/d/f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened_at);
    m_followed = std::make_shared<FollowedFiles>("/v", 2, std::chrono::seconds(60));
    const request_t waiting = Request("/v/u/d/f");
    waiting->m_origin = Queue("\\u\\d\\f", "/v/u/d/f");
    // An empty file's request: its end forgets the file.
    FollowedFile* empty = m_followed->Listed("\\u\\d\\e");
    m_followed->NamesToCheck(empty, "\\u\\d\\e", 0);
    std::shared_ptr<RequestOrigin> ending = m_followed->Origin(empty, "/v/u/d/e", 0);
    m_followed->Release(empty);
    std::vector<std::string> asked;
    bool worker_answered = false;
    std::thread worker;  // joined after the rename: it may wait for it
    m_followed->Renamed("\\u\\d", "\\u\\x", [&](const std::string& name) {
      asked.push_back(name);
      std::promise<void> answered;
      std::future<void> done = answered.get_future();
      worker = std::thread([&, answered = std::move(answered)]() mutable {
        waiting->m_origin->CurrentPath(*waiting);
        ending.reset();
        answered.set_value();
      });
      worker_answered = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      return c.gone;
    });
    worker.join();
    EXPECT_TRUE(worker_answered);
    EXPECT_EQ(std::vector<std::string>{"\\u\\d"}, asked);
    EXPECT_EQ(1u, m_followed->Size());
    EXPECT_EQ(c.opened_at, waiting->m_origin->PathToOpen(*waiting));
  }
}

// A file a rename moved before a bound dropped it is named where it went,
// with the path where its request missed it.
TEST_F(FollowedFilesTest, TheBoundsDropTheOldestWithAWarningThatSaysWhereItIsNow) {
  const auto gone = [this](const std::string& name, const std::string& path) {
    std::shared_ptr<RequestOrigin> origin = Queue(name, path);
    origin->FileGone(Request(path));
  };
  gone("\\a\\f", "/v/a/f");
  m_followed->Renamed("\\a", "\\b");
  Moves();  // checked at /v/b/f, and found gone there too: the test says nothing
  Queue("\\c", "/v/c");  // no check reached it: named when it goes
  EXPECT_TRUE(Messages("WARN").empty());
  gone("\\d", "/v/d");
  m_followed->Deleted("\\d", false);  // deleted: dropped without a word
  gone("\\e", "/v/e");
  EXPECT_EQ(std::vector<std::string>({"[/v/b/f] size=7 - not scanned: not found at [/v/a/f], and "
                                      "more than 2 files are followed on the volume",
                                      "[/v/c] size=7 - not scanned: more than 2 files are followed on the volume"}),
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

// What one user makes fills the bound with their own files only. Root's
// file is missed at /v/admin/dl/evil.com (its directory renamed before the
// worker's open); a user then makes files as a busy file server would,
// before the rename is listed. Root's file is still followed and checked
// where the rename put it; the only WARN lines are about files a request
// missed or reached, the filler's own: a file a check reached goes with a
// word too, since a rename listed later might have shown it unchecked.
TEST(FollowedFilesBoundTest, AUserWhoFillsTheBoundPushesOutTheirOwnFilesOnly) {
  enum class Made { kEmpty, kReached, kMissed, kMissedUnseen };
  const struct {
    const char* what;
    Made made;
    size_t warned;  // of the 25 made, with a limit of 10 beside root's one
  } cases[] = {
      {"empty files, skipped unscanned", Made::kEmpty, 0},
      {"files scanned where they were listed", Made::kReached, 16},
      {"files whose requests missed them", Made::kMissed, 16},
      {"files whose lookups missed them", Made::kMissedUnseen, 16},
  };
  for (const auto& c : cases) {
    test_support::SyslogCapture log;
    const auto followed = std::make_shared<FollowedFiles>("/v", 10, std::chrono::seconds(60));
    followed->BeginPass();
    FollowedFile* root = followed->Listed("\\admin\\dl\\evil.com");
    followed->NamesToCheck(root, "\\admin\\dl\\evil.com", 68);
    followed->OwnedBy(root, "admin");
    const request_t missed = Request("/v/admin/dl/evil.com");
    followed->Origin(root, missed->m_filename, 68)->FileGone(missed);
    followed->Release(root);

    for (int i = 0; i < 25; ++i) {
      const std::string name = "\\u\\f" + std::to_string(i) + ".com";
      const std::string path = "/v/u/f" + std::to_string(i) + ".com";
      FollowedFile* file = followed->Listed(name);
      const uint64_t size = c.made == Made::kEmpty ? 0 : 6;
      followed->NamesToCheck(file, name, size);
      if (c.made == Made::kMissedUnseen) {
        followed->Gone(file, path, size);
      } else {
        followed->OwnedBy(file, "user");
        const std::shared_ptr<RequestOrigin> origin = followed->Origin(file, path, size);
        if (c.made == Made::kMissed) origin->FileGone(Request(path));
        if (c.made == Made::kReached) {
          FileIdentity scanned;
          scanned.inode = static_cast<ino_t>(i + 1);
          followed->Reached(file, scanned, path);
        }
      }
      followed->Release(file);
    }

    const std::vector<std::string> warned = test_support::PolicyLogMessages(log, "WARN");
    EXPECT_EQ(c.warned, warned.size()) << c.what;
    for (const std::string& line : warned) {
      EXPECT_EQ(0u, line.find("[/v/u/f")) << c.what << ": " << line;
    }
    EXPECT_EQ(c.made == Made::kEmpty ? 1u : 10u, followed->Size()) << c.what;
    followed->Renamed("\\admin\\dl", "\\admin\\dl2");
    // Root's file alone moved, where the rename put it first (a missed
    // file is looked for where it was too).
    std::vector<std::string> moved;
    for (const FollowedFiles::Move& move : followed->TakeMoves()) {
      moved.push_back(move.names.front());
      followed->Release(move.file);
    }
    EXPECT_EQ(std::vector<std::string>({"\\admin\\dl2\\evil.com"}), moved) << c.what;
  }
}

// Among the files a request missed, the room comes from the owner who holds
// the most: other users' files stay while the filler holds more, and once
// another user holds the most, theirs go.
TEST(FollowedFilesBoundTest, TheRoomComesFromTheOwnerWhoHoldsTheMost) {
  test_support::SyslogCapture log;
  const auto followed = std::make_shared<FollowedFiles>("/v", 7, std::chrono::seconds(60));
  const auto missed = [&](const std::string& user, int i, const std::string& owner) {
    const std::string name = "\\" + user + "\\f" + std::to_string(i);
    const std::string path = "/v/" + user + "/f" + std::to_string(i);
    FollowedFile* file = followed->Listed(name);
    followed->NamesToCheck(file, name, 7);
    followed->OwnedBy(file, owner);
    followed->Origin(file, path, 7)->FileGone(Request(path));
    followed->Release(file);
  };
  const auto dropped = [&log] {
    std::vector<std::string> paths;
    for (const std::string& line : test_support::PolicyLogMessages(log, "WARN")) {
      paths.push_back(line.substr(0, line.find(']') + 1));
    }
    return paths;
  };
  for (int i = 0; i < 3; ++i) missed("a", i, "admin");
  missed("b", 0, "bob");
  for (int i = 0; i < 6; ++i) missed("u", i, "user");
  // 3 + 1 + 6: three over, all the filler's, oldest first.
  EXPECT_EQ(std::vector<std::string>({"[/v/u/f0]", "[/v/u/f1]", "[/v/u/f2]"}), dropped());
  log.Clear();
  // 4 + 1 + 3.
  missed("a", 3, "admin");
  EXPECT_EQ(std::vector<std::string>({"[/v/a/f0]"}), dropped());
  EXPECT_EQ(7u, followed->Size());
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

// A file missed at its listed name and then handed on where a rename put it
// is not said to be lost when it is forgotten; one missed there too is.
TEST_F(FollowedFilesTest, AFileHandedOnWhereARenamePutItIsNotSaidToBeLost) {
  for (const bool missed_again : {false, true}) {
    m_log.Clear();
    m_followed->BeginPass();
    Queue("\\d\\f", "/v/d/f")->FileGone(Request("/v/d/f"));
    m_followed->Renamed("\\d", "\\d2");
    for (const FollowedFiles::Move& move : m_followed->TakeMoves()) {
      const request_t request = Request("/v/d2/f");
      request->m_origin = m_followed->Origin(move.file, request->m_filename, move.size);
      m_followed->Release(move.file);
      if (missed_again) request->m_origin->FileGone(request);
    }
    m_followed->Renamed("\\d2", "\\d");  // back again, for the next round
    for (const FollowedFiles::Move& move : m_followed->TakeMoves()) m_followed->Release(move.file);
    m_followed->BeginPass();
    m_followed->Settle(true);
    EXPECT_EQ(0u, m_followed->Size());
    EXPECT_EQ(missed_again ? std::vector<std::string>({"[/v/d/f] size=7 - not scanned: not found at "
                                                       "[/v/d2/f], and no check reached it where the "
                                                       "renames listed since put it"})
                           : std::vector<std::string>(),
              Messages("DEBUG"))
        << missed_again;
  }
}

// A directory deletion marks the files below it as they are then: a file
// listed again, or moved there from elsewhere, is not deleted; one whose
// directory moves on is still. A gone file is named where it is now.
TEST_F(FollowedFilesTest, ADirectoryDeletionReachesTheFilesBelowItThen) {
  const struct {
    const char* what;
    std::vector<std::string> steps;  // "D name", "R from to", "L name"
    std::vector<std::string> named;  // the gone files named when forgotten
  } cases[] = {
      {"its directory deleted", {"D \\d\\e"}, {"/v/x/g"}},
      {"its directory deleted, the file listed again", {"D \\d\\e", "L \\d\\e\\f"}, {"/v/d/e/f", "/v/x/g"}},
      {"its directory deleted, another renamed onto its name", {"D \\d\\e", "R \\x \\d\\e"}, {"/v/d/e/g"}},
      // A directory renamed after a deletion of its name was listed was not
      // the one deleted: what lies below it is not known to be gone.
      {"another deleted, then renamed onto its directory", {"D \\x", "R \\x \\d\\e"}, {"/v/d/e/f", "/v/d/e/g"}},
      {"a directory above deleted, then its directory renamed away", {"D \\d", "R \\d\\e \\o"}, {"/v/o/f", "/v/x/g"}},
      {"its directory renamed away, then above deleted", {"R \\d\\e \\o", "D \\d"}, {"/v/o/f", "/v/x/g"}},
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

// A lookup that found nothing writes its failure only for a file known
// gone, and the failure that made it so: not for one a listed rename took
// elsewhere, nor once a check reached the file, and not a stale one once a
// worker has named its own miss later. Asked when the volume goes (a stop)
// and when a pass settles the file.
TEST_F(FollowedFilesTest, ALookupsFailureIsWrittenOnlyForAFileKnownGoneByItsOwnMiss) {
  const char kFailure[] = "Error in processing some file on v volume: no such file: /v/d/f";
  const struct {
    const char* what;
    std::vector<std::string> steps;  // "R from to", "C path" (a check reached it), "W path" (a worker missed it)
    bool failed;
  } cases[] = {
      {"nothing explains the miss", {}, true},
      {"a rename listed since took the file away", {"R \\d \\d2"}, false},
      {"a check reached the file since", {"C /v/d2/f"}, false},
      {"found where it went, then missed by a worker there", {"R \\d \\d2", "C /v/d2/f", "W /v/d2/f"}, false},
  };
  for (const bool stop : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (stop ? ", at the stop" : ", settled"));
      m_log.Clear();
      m_followed =
          std::make_shared<FollowedFiles>("/v", 10, std::chrono::seconds(60), [this] { return m_now; });
      m_followed->BeginPass();
      FollowedFile* file = m_followed->Listed("\\d\\f");
      m_followed->NamesToCheck(file, "\\d\\f", 7);
      ASSERT_EQ(FollowedFiles::LookupMiss::kWaits,
              m_followed->MissedByLookup(file, "/v/d/f", 7, "uid 0", "no such file: /v/d/f"));
      for (const std::string& step : c.steps) {
        const size_t space = step.find(' ', 2);
        const std::string first = step.substr(2, space - 2);
        if (step[0] == 'R') m_followed->Renamed(first, step.substr(space + 1));
        if (step[0] == 'C') {
          FileIdentity reached;
          reached.inode = 7;
          m_followed->Reached(file, reached, first);
        }
        if (step[0] == 'W') m_followed->Gone(file, first, 7);
      }
      m_followed->Release(file);
      for (FollowedFiles::Move& move : m_followed->TakeMoves()) m_followed->Release(move.file);
      if (stop) {
        m_followed.reset();
      } else {
        m_followed->BeginPass();
        m_followed->Settle(true);
      }
      const std::vector<std::string> errors = Messages("ERROR");
      EXPECT_EQ(c.failed ? std::vector<std::string>({kFailure}) : std::vector<std::string>(), errors);
    }
  }
}

// A missed file counts against whose the place it was missed at is, never
// against whose a file at another reading of its name was: root's file,
// missed at its own reading after a user's file was found at another, keeps
// its place while that user fills the bound with files of their own.
TEST(FollowedFilesBoundTest, AMissedFileCountsAgainstTheOwnerOfThePlaceItWasMissedAt) {
  test_support::SyslogCapture log;
  const auto followed = std::make_shared<FollowedFiles>("/v", 3, std::chrono::seconds(60));
  followed->BeginPass();
  FollowedFile* root = followed->Listed("\\sh\\dl\\evil.com");
  followed->NamesToCheck(root, "\\sh\\dl\\evil.com", 68);
  followed->OwnedBy(root, "user atk");  // the user's file at "sh\dl/evil.com"
  ASSERT_EQ(FollowedFiles::LookupMiss::kWaits,
            followed->MissedByLookup(root, "/v/sh/dl/evil.com", 68, "uid 0", "no such file"));
  followed->Release(root);
  for (int i = 0; i < 10; ++i) {
    const std::string name = "\\u\\f" + std::to_string(i);
    FollowedFile* file = followed->Listed(name);
    followed->NamesToCheck(file, name, 6);
    followed->OwnedBy(file, "user atk");
    followed->Gone(file, "/v/u/f" + std::to_string(i), 6);
    followed->Release(file);
  }
  followed->Renamed("\\sh\\dl", "\\sh\\dl2");
  std::vector<std::string> moved;
  for (const FollowedFiles::Move& move : followed->TakeMoves()) {
    moved.push_back(move.names.front());
    followed->Release(move.file);
  }
  EXPECT_EQ(std::vector<std::string>({"\\sh\\dl2\\evil.com"}), moved);
  for (const std::string& line : test_support::PolicyLogMessages(log, "WARN")) {
    EXPECT_EQ(0u, line.find("[/v/u/f")) << line;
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

// Once the stop has listed its last renames, nothing follows a file up: a
// worker whose action a rename refused names the file where the very file
// it holds stands, of the places the renames may have put it at (a decoy
// at one of them is not it), also after the volume has gone, and a request
// still waiting there names nothing more; a request handed back by a worker
// that found nothing where it opened it is named where its file is when
// the volume goes, not dropped with the requests kept for a pass.
TEST(ListedFileTest, WhatAWorkerHandsBackOnceTheFollowingHasEndedIsNamedWhereItsFileStands) {
  test_support::ScratchDir volume;
  for (const char* directory : {"d", "x"}) ASSERT_EQ(0, ::mkdir((volume / directory).c_str(), 0755));
  for (const char* file : {"d/f", "d/k", "x/h"}) test_support::WriteWholeFile(volume / file, "data");
  test_support::SyslogCapture log;
  auto followed = std::make_shared<FollowedFiles>(volume.Path(), 10, std::chrono::seconds(60));
  const auto opened = [&](const std::string& name, const std::string& relative, bool open) {
    FollowedFile* file = followed->Listed(name);
    const request_t request = Request(volume / relative);
    request->m_origin = followed->Origin(file, request->m_filename, 7);
    followed->Release(file);
    request->m_origin->PathToOpen(*request);
    if (open) {
      request->m_file = std::make_shared<const ScannedFile>(request->m_filename, ConfHolder());
      request->m_origin->FileOpened(request);
    }
    return request;
  };
  const request_t followed_up = opened("\\d\\k", "d/k", true);
  const request_t refused = opened("\\d\\f", "d/f", true);
  const request_t decoyed = opened("\\x\\h", "x/h", true);
  const request_t missed = opened("\\d\\g", "d/g", false);
  EXPECT_EQ("", followed_up->m_origin->TakeBackMoved(followed_up));
  // d went to e as listed; x went elsewhere, and a decoy stands where the
  // rename listed for it says.
  ASSERT_EQ(0, ::rename((volume / "d").c_str(), (volume / "e").c_str()));
  ASSERT_EQ(0, ::rename((volume / "x").c_str(), (volume / "z").c_str()));
  ASSERT_EQ(0, ::mkdir((volume / "y").c_str(), 0755));
  test_support::WriteWholeFile(volume / "y/h", "decoy");
  followed->Renamed("\\d", "\\e");
  followed->Renamed("\\x", "\\y");
  followed->EndFollowing();
  EXPECT_FALSE(refused->m_origin->Follows());
  EXPECT_EQ(volume / "e/f", refused->m_origin->TakeBackMoved(refused));
  EXPECT_EQ(volume / "x/h", decoyed->m_origin->TakeBackMoved(decoyed));
  FollowedFile* waiting = followed->Listed("\\e\\f");
  EXPECT_TRUE(followed->Origin(waiting, volume / "e/f", 7)->CheckedAsItStands(volume / "e/f"));
  followed->Release(waiting);
  EXPECT_TRUE(missed->m_origin->TakeBackMissed(missed));
  followed.reset();
  EXPECT_EQ(volume / "e/f", refused->m_origin->TakeBackMoved(refused));
  EXPECT_EQ(std::vector<std::string>({"[" + volume / "e/g" + "] size=7 - not scanned: not found at [" +
                                      volume / "d/g" + "], and its volume is not followed any more"}),
            test_support::PolicyLogMessages(log, "WARN"));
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

// A request that moves with its file opens, where a rename put it, only the
// file its lookup found. Another file there (the rename listed may have been
// another reading's) is neither scanned for it nor its failure: the request
// is taken back, and the next pass looks for the file at its other names
// (here the node the rename left behind), and where that other file stands
// with a lookup of its own (the first lookup may have come after a rename
// not listed then, and found what it put there). Where the request was
// made, or where its lookup found nothing, whatever stands there is opened
// as ever.
TEST(ListedFileTest, AMovedRequestOpensOnlyTheFileItsLookupFound) {
  enum class Then { kOwnFileMoved, kAnotherWhereMoved, kAnotherWhereMade };
  const struct {
    const char* what;
    Then then;
    bool lookup_found;
    bool taken_back;
  } cases[] = {
      {"its own file where the rename put it", Then::kOwnFileMoved, true, false},
      {"another file where the rename put it", Then::kAnotherWhereMoved, true, true},
      {"another file where the rename put it, the lookup having found none", Then::kAnotherWhereMoved, false,
       false},
      {"another file where it was made", Then::kAnotherWhereMade, true, false},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir volume;
    ASSERT_EQ(0, ::mkdir((volume / "d").c_str(), 0755));
    test_support::WriteWholeFile(volume / "d/f", "own");
    struct stat own;
    ASSERT_EQ(0, ::lstat((volume / "d/f").c_str(), &own));
    const auto followed = std::make_shared<FollowedFiles>(volume.Path(), 10, std::chrono::seconds(60));
    followed->BeginPass();
    FollowedFile* file = followed->Listed("\\d\\f");
    followed->NamesToCheck(file, "\\d\\f", 3);
    const request_t request = Request(volume / "d/f");
    request->m_origin =
        followed->Origin(file, request->m_filename, 3, true, c.lookup_found ? FileIdentity::Of(own) : FileIdentity());
    followed->Release(file);
    switch (c.then) {
      case Then::kOwnFileMoved:
        ASSERT_EQ(0, std::rename((volume / "d").c_str(), (volume / "e").c_str()));
        followed->Renamed("\\d", "\\e");
        break;
      case Then::kAnotherWhereMoved:
        ASSERT_EQ(0, ::mkdir((volume / "e").c_str(), 0755));
        test_support::WriteWholeFile(volume / "e/f", "another");
        followed->Renamed("\\d", "\\e");
        break;
      case Then::kAnotherWhereMade:
        ASSERT_EQ(0, ::unlink((volume / "d/f").c_str()));
        test_support::WriteWholeFile(volume / "d/f", "another");
        break;
    }
    // The rename's follow-up, and the worker's open once the pass is over.
    for (const FollowedFiles::Move& move : followed->TakeMoves()) followed->Release(move.file);
    request->m_filename = request->m_origin->PathToOpen(*request);
    const auto directory = std::make_shared<const base::Descriptor>(base::OpenBaseDirectory(volume.Path()));
    request->m_file = std::make_shared<const ScannedFile>(
        request->m_filename, UserFile(directory, request->m_filename.substr(volume.Path().size() + 1)));
    EXPECT_EQ(c.taken_back, TakenBackAsAnother(request)) << c.what;
    EXPECT_EQ(c.taken_back, request->m_file == nullptr) << c.what;
    followed->BeginPass();
    EXPECT_TRUE(followed->TakeMoves().empty()) << c.what;
    std::vector<FollowedFiles::Move> elsewhere;
    EXPECT_TRUE(followed->TakeMissed(false, &elsewhere).empty()) << c.what;
    ASSERT_EQ(c.taken_back ? 1u : 0u, elsewhere.size()) << c.what;
    if (!c.taken_back) continue;
    EXPECT_EQ("", elsewhere.front().covered);
    EXPECT_EQ(std::vector<std::string>({"\\e\\f", "\\d\\f"}), elsewhere.front().names);
    followed->Release(elsewhere.front().file);
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
