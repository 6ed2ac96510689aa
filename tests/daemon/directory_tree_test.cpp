// DirectoryTree, through the followed files that hang in it: where the
// directory renames listed after a file's change have put the file, in both
// forms of NSS names, and what the tree keeps.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nss/daemon/followed_files.h"

namespace quvex {
namespace nss {
namespace {

typedef std::vector<std::pair<std::string, std::string>> Renames;

// The file listed as `name` between the renames `before` and `after`: the
// name it has once they are all listed.
std::string NameAfter(FollowedFiles& followed, const Renames& before, const std::string& name,
                      const Renames& after) {
  for (const auto& rename : before) followed.Renamed(rename.first, rename.second);
  FollowedFile* file = followed.Listed(name);
  for (const auto& rename : after) followed.Renamed(rename.first, rename.second);
  const std::string now = followed.NamesToCheck(file, name, 1).back();
  followed.Release(file);
  return now;
}

TEST(DirectoryTreeTest, AFileFollowsTheRenamesListedAfterIt) {
  const struct {
    const char* what;
    Renames before;
    std::string name;
    Renames after;
    std::string now;
  } cases[] = {
      {"no rename", {}, "\\d\\f.com", {}, "\\d\\f.com"},
      {"its directory", {}, "\\d\\f.com", {{"\\d", "\\d2"}}, "\\d2\\f.com"},
      {"a chain", {}, "\\d\\f.com", {{"\\d", "\\d2"}, {"\\d2", "\\d3"}}, "\\d3\\f.com"},
      {"two levels up", {}, "\\d\\e\\f.com", {{"\\d", "\\x"}}, "\\x\\e\\f.com"},
      {"into another directory", {}, "\\d\\f.com", {{"\\d", "\\o\\d"}}, "\\o\\d\\f.com"},
      {"out and back", {}, "\\d\\f.com", {{"\\d", "\\d2"}, {"\\d2", "\\d"}}, "\\d\\f.com"},
      {"below, then above", {}, "\\a\\b\\f", {{"\\a\\b", "\\a\\c"}, {"\\a", "\\z"}}, "\\z\\c\\f"},
      {"above, then the new name below",
       {},
       "\\a\\b\\f",
       {{"\\a", "\\z"}, {"\\z\\b", "\\z\\c"}},
       "\\z\\c\\f"},
      // Only whole components, and only directories above the file.
      {"a longer name", {}, "\\dd\\f.com", {{"\\d", "\\d2"}}, "\\dd\\f.com"},
      {"the name itself", {}, "\\d", {{"\\d", "\\d2"}}, "\\d"},
      {"listed before the file", {{"\\d", "\\d2"}}, "\\d\\f.com", {}, "\\d\\f.com"},
      // A new directory under the old name, renamed in turn.
      {"the first d", {}, "\\d\\f", {{"\\d", "\\d2"}, {"\\d", "\\d3"}}, "\\d2\\f"},
      {"the second d", {{"\\d", "\\d2"}}, "\\d\\f", {{"\\d", "\\d3"}}, "\\d3\\f"},
      // NSS may write '/' for its separator: both are alike everywhere.
      {"slash names", {}, "/d/e/f.com", {{"/d", "/d2"}}, "/d2/e/f.com"},
      {"a slash rename of a backslash name", {}, "\\d\\f.com", {{"/d", "/o/d"}}, "/o/d\\f.com"},
      {"doubled separators and dots", {}, "\\d\\\\.\\f", {{"\\d", "\\x"}}, "\\x\\f"},
      // Not a move a file system makes.
      {"into itself", {}, "\\d\\f", {{"\\d", "\\d\\e"}}, "\\d\\f"},
      {"onto its parent", {}, "\\d\\e\\f", {{"\\d\\e", "\\d"}}, "\\d\\e\\f"},
  };
  for (const auto& c : cases) {
    FollowedFiles followed("/v", 10, std::chrono::seconds(60));
    EXPECT_EQ(c.now, NameAfter(followed, c.before, c.name, c.after)) << c.what;
  }
}

// A rename onto a name that has followed files below it keeps them followed:
// the name may be another directory than the renamed one (a backslash read
// as a character), and from then on both move with the name.
TEST(DirectoryTreeTest, ARenameOntoAFollowedNameKeepsBothDirectoriesFollowed) {
  FollowedFiles followed("/v", 10, std::chrono::seconds(60));
  FollowedFile* there = followed.Listed("\\x\\y\\f.com");
  FollowedFile* moved = followed.Listed("\\q\\g.com");
  followed.Renamed("\\q", "\\x\\y");
  followed.Renamed("\\x", "\\z");
  EXPECT_EQ("\\z\\y\\f.com", followed.NamesToCheck(there, "\\x\\y\\f.com", 1).back());
  EXPECT_EQ("\\z\\y\\g.com", followed.NamesToCheck(moved, "\\q\\g.com", 1).back());
  followed.Release(there);
  followed.Release(moved);
}

// Renamed onto a name again and again, with a file put there each time: the
// smaller of the two directories is merged into the larger, both followed.
TEST(DirectoryTreeTest, MergesMoveTheSmallerDirectoryIntoTheLarger) {
  FollowedFiles followed("/v", 100, std::chrono::seconds(60));
  std::vector<FollowedFile*> many;
  for (int i = 0; i < 50; ++i) many.push_back(followed.Listed("\\big\\f" + std::to_string(i)));
  const DirectoryNode* larger = many[0]->directory;
  std::vector<FollowedFile*> few;
  for (int i = 0; i < 5; ++i) {
    few.push_back(followed.Listed("\\small\\g" + std::to_string(i)));
    followed.Renamed("\\big", "\\small");
    followed.Renamed("\\small", "\\big");
  }
  followed.Renamed("\\big", "\\end");
  // The larger one's files never moved between nodes.
  for (FollowedFile* file : many) EXPECT_EQ(larger, file->directory);
  for (FollowedFile* file : many) {
    EXPECT_EQ("\\end\\f", followed.NamesToCheck(file, "\\big\\f", 1).back().substr(0, 6));
  }
  for (FollowedFile* file : few) {
    EXPECT_EQ("\\end\\g", followed.NamesToCheck(file, "\\small\\g", 1).back().substr(0, 6));
  }
  EXPECT_EQ(2u, followed.Directories());
  for (FollowedFile* file : many) followed.Release(file);
  for (FollowedFile* file : few) followed.Release(file);
}

// Renames back and forth cost the tree nothing: it holds the directories of
// the followed files only, and a rename of anything else leaves no trace.
TEST(DirectoryTreeTest, RenamesKeepNothingButTheFollowedDirectories) {
  FollowedFiles followed("/v", 10, std::chrono::seconds(60));
  FollowedFile* file = followed.Listed("\\a\\s\\f.com");
  for (int i = 0; i < 10001; ++i) {
    followed.Renamed("\\a", "\\b");
    followed.Renamed("\\b", "\\a");
    followed.Renamed("\\scratch" + std::to_string(i), "\\other" + std::to_string(i));
  }
  followed.Renamed("\\a", "\\b");
  EXPECT_EQ("\\b\\s\\f.com", followed.NamesToCheck(file, "\\a\\s\\f.com", 1).back());
  EXPECT_EQ(3u, followed.Directories());  // the root, b and s
  followed.Release(file);
  followed.BeginPass();
  followed.BeginPass();
  followed.Settle(true);
  EXPECT_EQ(0u, followed.Size());
  EXPECT_EQ(1u, followed.Directories());
}

}  // namespace
}  // namespace nss
}  // namespace quvex
