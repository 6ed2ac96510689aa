// The walks of the directories renamed out of the paths the daemon does not
// scan, on a scratch directory: a walk finds its limit of files and names
// its directory in a WARN line beyond; a directory that could not be read,
// or was read empty, is read where the next listing puts it, and forgotten
// once a listing of everything did not move it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "base/support/log_capture.h"
#include "nss/daemon/released_directories.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace test_support {
namespace {

void Make(const ScratchDir& scratch, const std::string& relative) {
  boost::filesystem::create_directories(boost::filesystem::path(scratch / relative).parent_path());
  WriteWholeFile(scratch / relative, "abc");
}

// Every file the walks hand out in this pass, relative to the volume.
std::vector<std::string> Walked(const ScratchDir& scratch, nss::ReleasedDirectories& released) {
  std::vector<std::string> walked;
  nss::ReleasedDirectories::File file;
  while (released.Next([] { return true; }, &file)) {
    EXPECT_EQ(file.path, scratch.Path() + file.name);
    walked.push_back(file.name.substr(1));
  }
  std::sort(walked.begin(), walked.end());
  return walked;
}

const auto kNothingStayed = [] { return false; };

TEST(ReleasedDirectoriesTest, AWalkFindsItsLimitOfFilesAndNamesItsDirectoryBeyond) {
  const struct {
    const char* what;
    std::vector<std::string> files;
    size_t walked;
    size_t warned;
  } cases[] = {
      {"as many files as the limit", {"pub/a", "pub/d/b", "pub/d/e/c"}, 3, 0},
      {"more", {"pub/a", "pub/d/b", "pub/d/e/c", "pub/d/e/f"}, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyslogCapture log;
    ScratchDir scratch;
    for (const std::string& file : c.files) Make(scratch, file);
    nss::ReleasedDirectories released(scratch.Path(), 3);
    released.Renamed(scratch / "ex", scratch / "pub", true, kNothingStayed);
    EXPECT_EQ(c.walked, Walked(scratch, released).size());
    EXPECT_TRUE(released.Empty());
    const std::vector<std::string> warned = PolicyLogMessages(log, "WARN");
    ASSERT_EQ(c.warned, warned.size());
    for (const std::string& line : warned) {
      EXPECT_EQ("[" + (scratch / "pub") +
                    "] - renamed out of the paths not scanned: only its first 3 files are checked",
                line);
    }
  }
}

// The directory released as "p" was renamed again to "q" before its walk,
// a rename not listed yet: nothing is found at "p", or an empty directory
// made there since. The next pass's listing tells where it went, or lists
// everything without moving it.
TEST(ReleasedDirectoriesTest, ADirectoryNotFoundIsWalkedWhereTheNextListingPutsIt) {
  const struct {
    const char* what;
    bool renamed;     // the next listing holds the rename to "q"
    bool listed_all;  // the next pass listed every closed epoch
    std::vector<std::string> walked;
    bool left;  // the walk waits for another pass
  } cases[] = {
      {"the rename listed next", true, true, {"q/f"}, false},
      {"everything listed, without the rename", false, true, {}, false},
      {"not everything listed", false, false, {}, true},
  };
  for (const bool made_anew : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (made_anew ? ", an empty p made anew" : ""));
      ScratchDir scratch;
      Make(scratch, "q/f");
      if (made_anew) boost::filesystem::create_directory(scratch / "p");
      nss::ReleasedDirectories released(scratch.Path(), 10);
      released.BeginPass();
      released.Renamed(scratch / "ex", scratch / "p", true, kNothingStayed);
      EXPECT_TRUE(Walked(scratch, released).empty());
      EXPECT_FALSE(released.Empty());

      released.BeginPass();
      if (c.renamed) released.Renamed(scratch / "p", scratch / "q", false, kNothingStayed);
      released.Settle(c.listed_all);
      EXPECT_EQ(c.walked, Walked(scratch, released));
      EXPECT_EQ(c.left, !released.Empty());
    }
  }
}

}  // namespace
}  // namespace test_support
}  // namespace quvex
