// DirectoryTree, through the followed files that hang in it: where the
// directory renames listed after a file's change have put the file, in both
// forms of NSS names, and what the tree keeps.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "nss/daemon/followed_files.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace nss {
namespace {

typedef std::vector<std::pair<std::string, std::string>> Renames;
typedef std::vector<std::string> Names;

// The file listed as `name` between the renames `before` and `after`: the
// names it is checked under once they are all listed (the listed one among
// them), sorted.
Names NamesAfter(FollowedFiles& followed, const Renames& before, const std::string& name,
                 const Renames& after) {
  for (const auto& rename : before) followed.Renamed(rename.first, rename.second);
  FollowedFile* file = followed.Listed(name);
  for (const auto& rename : after) followed.Renamed(rename.first, rename.second);
  Names names = followed.NamesToCheck(file, name, 1);
  followed.Release(file);
  std::sort(names.begin(), names.end());
  return names;
}

// A backslash may be a character of a name: a rename of the first reading
// keeps the file followed where another reading leaves it. A '/' is always
// a separator: a rename of names without a backslash moves the file.
TEST(DirectoryTreeTest, AFileFollowsTheRenamesListedAfterIt) {
  const struct {
    const char* what;
    Renames before;
    std::string name;
    Renames after;
    Names now;
  } cases[] = {
      {"no rename", {}, "\\d\\f.com", {}, {"\\d\\f.com"}},
      {"its directory", {}, "\\d\\f.com", {{"\\d", "\\d2"}}, {"\\d2\\f.com", "\\d\\f.com"}},
      // Once moved, its entries lie in the directory renamed.
      {"a chain", {}, "\\d\\f.com", {{"\\d", "\\d2"}, {"\\d2", "\\d3"}}, {"\\d3\\f.com", "\\d\\f.com"}},
      {"two levels up", {}, "\\d\\e\\f.com", {{"\\d", "\\x"}}, {"\\d\\e\\f.com", "\\x\\e\\f.com"}},
      {"into another directory", {}, "\\d\\f.com", {{"\\d", "\\o\\d"}}, {"\\d\\f.com", "\\o\\d\\f.com"}},
      {"out and back", {}, "\\d\\f.com", {{"\\d", "\\d2"}, {"\\d2", "\\d"}}, {"\\d\\f.com"}},
      {"below, then above",
       {},
       "\\a\\b\\f",
       {{"\\a\\b", "\\a\\c"}, {"\\a", "\\z"}},
       {"\\a\\b\\f", "\\a\\c\\f", "\\z\\b\\f", "\\z\\c\\f"}},
      {"above, then the new name below",
       {},
       "\\a\\b\\f",
       {{"\\a", "\\z"}, {"\\z\\b", "\\z\\c"}},
       {"\\a\\b\\f", "\\a\\c\\f", "\\z\\b\\f", "\\z\\c\\f"}},
      // Only whole components, and only directories above the file.
      {"a longer name", {}, "\\dd\\f.com", {{"\\d", "\\d2"}}, {"\\dd\\f.com"}},
      {"the name itself", {}, "\\d", {{"\\d", "\\d2"}}, {"\\d"}},
      {"listed before the file", {{"\\d", "\\d2"}}, "\\d\\f.com", {}, {"\\d\\f.com"}},
      // A new directory under the old name, renamed in turn: the first one
      // may have been the second.
      {"the first d", {}, "\\d\\f", {{"\\d", "\\d2"}, {"\\d", "\\d3"}}, {"\\d2\\f", "\\d3\\f", "\\d\\f"}},
      {"the second d", {{"\\d", "\\d2"}}, "\\d\\f", {{"\\d", "\\d3"}}, {"\\d3\\f", "\\d\\f"}},
      // NSS may write '/' for its separator, which is never a character.
      {"slash names", {}, "/d/e/f.com", {{"/d", "/d2"}}, {"/d/e/f.com", "/d2/e/f.com"}},
      {"slash names, a chain", {}, "/d/f.com", {{"/d", "/d2"}, {"/d2", "/d3"}}, {"/d/f.com", "/d3/f.com"}},
      {"slash names, the first d", {}, "/d/f", {{"/d", "/d2"}, {"/d", "/d3"}}, {"/d/f", "/d2/f"}},
      {"a slash rename of a backslash name", {}, "\\d\\f.com", {{"/d", "/o/d"}},
       {"/o/d\\f.com", "\\d\\f.com"}},
      {"a slash name with a backslash below", {}, "/d/a\\f.com", {{"/d", "/e"}},
       {"/d/a\\f.com", "/e/a\\f.com"}},
      {"a slash name with a backslash above", {}, "/d\\a/f.com", {{"/d", "/e"}},
       {"/d\\a/f.com", "/e\\a/f.com"}},
      // A rename of one reading takes nothing from another: `\p\s` may be a
      // directory literally named so.
      {"a literal name renamed, then the first component",
       {},
       "\\p\\s\\f",
       {{"\\p\\s", "\\atk"}, {"\\p", "\\p2"}},
       {"\\atk\\f", "\\p2\\s\\f", "\\p\\s\\f"}},
      {"slash names, a literal name renamed, then the first component",
       {},
       "/p/s/f",
       {{"/p\\s", "/atk"}, {"/p", "/p2"}},
       {"/atk/f", "/p/s/f", "/p2/s/f"}},
      {"a slash literal name renamed", {}, "/p\\s/f", {{"/p\\s", "/atk"}}, {"/atk/f", "/p\\s/f"}},
      // Every component kept as listed, empty and "." ones too.
      {"doubled separators and dots", {}, "\\d\\\\.\\f", {{"\\d", "\\x"}}, {"\\d\\\\.\\f", "\\x\\\\.\\f"}},
      {"a name ending with a backslash", {}, "/d/evil.com\\", {{"/d", "/x"}},
       {"/d/evil.com\\", "/x/evil.com\\"}},
      {"a name with a dot component", {}, "/d/.\\evil.com", {{"/d", "/x"}},
       {"/d/.\\evil.com", "/x/.\\evil.com"}},
      // Renames that read as a move into itself or onto its parent when every
      // backslash is a separator, and are plain ones to a literal name.
      {"to its name and a backslash", {}, "\\d\\f", {{"\\d", "\\d\\e"}}, {"\\d\\e\\f", "\\d\\f"}},
      {"to its name and a backslash, slash names", {}, "/d/f", {{"/d", "/d\\e"}}, {"/d/f", "/d\\e/f"}},
      {"a literal name to its first component", {}, "/d\\e/f", {{"/d\\e", "/d"}}, {"/d/f", "/d\\e/f"}},
      {"onto its parent", {}, "\\d\\e\\f", {{"\\d\\e", "\\d"}}, {"\\d\\e\\f", "\\d\\f"}},
      {"a literal name below the path it reads as", {}, "/b\\c/f", {{"/b\\c", "/b/c/d"}},
       {"/b\\c/d/f", "/b\\c/f"}},
  };
  for (const auto& c : cases) {
    FollowedFiles followed("/v", 10, std::chrono::seconds(60));
    Names now = c.now;
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, NamesAfter(followed, c.before, c.name, c.after)) << c.what;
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
  // And where the merged node may have been: names are only ever added.
  EXPECT_EQ(Names({"\\x\\y\\f.com", "\\z\\y\\f.com", "\\q\\f.com"}),
            followed.NamesToCheck(there, "\\x\\y\\f.com", 1));
  EXPECT_EQ(Names({"\\q\\g.com", "\\z\\y\\g.com", "\\x\\y\\g.com"}),
            followed.NamesToCheck(moved, "\\q\\g.com", 1));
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
  for (size_t i = 0; i < many.size(); ++i) {
    const Names names = followed.NamesToCheck(many[i], "\\big\\f", 1);
    EXPECT_EQ("\\end\\f" + std::to_string(i), names.at(1));
  }
  for (size_t i = 0; i < few.size(); ++i) {
    const Names names = followed.NamesToCheck(few[i], "\\small\\g", 1);
    EXPECT_EQ("\\end\\g" + std::to_string(i), names.at(1));
  }
  // The root, end, and the nodes left at small and big, for the files
  // listed there, which may be ones named "small\g4" or "big\f0" on top of
  // the volume, which no rename moved.
  EXPECT_EQ(4u, followed.Directories());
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
  // The root, b and s, and the node left at a: "a\s" may be a directory
  // on top of the volume, which no rename moved.
  EXPECT_EQ(4u, followed.Directories());
  followed.Release(file);
  followed.BeginPass();
  followed.BeginPass();
  followed.Settle(true);
  EXPECT_EQ(0u, followed.Size());
  EXPECT_EQ(1u, followed.Directories());
}

// Renames back and forth of a name with a backslash leave one node behind
// at each name, and cost nothing per file: a node moved back onto the one it
// left merges with it, the smaller one into the larger.
TEST(DirectoryTreeTest, RenamesBackAndForthOfANameWithABackslashCostNothingPerFile) {
  FollowedFiles followed("/v", 2000, std::chrono::seconds(60));
  std::vector<FollowedFile*> files;
  for (int i = 0; i < 1000; ++i) files.push_back(followed.Listed("\\a\\s\\f" + std::to_string(i)));
  const uint64_t before = followed.TreeSteps();
  for (int i = 0; i < 10001; ++i) {
    followed.Renamed("\\a\\s", "\\a\\t");
    followed.Renamed("\\a\\t", "\\a\\s");
  }
  EXPECT_GT(20002u * 10, followed.TreeSteps() - before);
  followed.Renamed("\\a\\s", "\\a\\u");
  EXPECT_EQ(Names({"\\a\\s\\f0", "\\a\\u\\f0", "\\a\\t\\f0"}),
            followed.NamesToCheck(files[0], "\\a\\s\\f0", 1));
  EXPECT_EQ(5u, followed.Directories());  // the root, a, u, and the nodes left at s and t
  for (FollowedFile* file : files) followed.Release(file);
}

// A user who holds a file of theirs and renames a directory above it to
// fresh names read otherwise, again and again, leaves nodes behind a bounded
// number of them; a rename onto one of them merges, at the same cost after
// a thousand renames as after twenty.
TEST(DirectoryTreeTest, RenamesWhileAFileIsHeldCostTheSameWhateverCameBefore) {
  const auto merge_steps = [](int renames, size_t* directories) {
    FollowedFiles followed("/v", 10, std::chrono::seconds(60));
    FollowedFile* held = followed.Listed("\\u\\a\\f");
    std::string name = "\\u\\a";
    for (int i = 0; i < renames; ++i) {
      const std::string next = "\\u\\x" + std::to_string(i);
      followed.Renamed(name, next);
      name = next;
    }
    const uint64_t before = followed.TreeSteps();
    followed.Renamed(name, "\\u\\a");
    const uint64_t steps = followed.TreeSteps() - before;
    *directories = followed.Directories();
    followed.Release(held);
    return steps;
  };
  size_t few = 0;
  size_t many = 0;
  const uint64_t after_few = merge_steps(20, &few);
  const uint64_t after_many = merge_steps(1000, &many);
  EXPECT_EQ(after_few, after_many);
  EXPECT_GE(DirectoryTree::kLeftBehind + 3, many);
}

// A user who renames a directory to a fresh name again and again, listing a
// name with a backslash below it each time, makes each rename leave a node
// behind: the file keeps its first and newest names, and the tree a bounded
// number of nodes for them.
TEST(DirectoryTreeTest, RenamesToFreshNamesKeepTheNewestNamesOfAFile) {
  FollowedFiles followed("/v", 10000, std::chrono::seconds(60));
  FollowedFile* file = followed.Listed("\\n0\\f.com");
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "\\n" + std::to_string(i);
    followed.Release(followed.Listed(name + "\\g" + std::to_string(i)));
    followed.Renamed(name, "\\n" + std::to_string(i + 1));
  }
  // Its listed name (where the first node was left) and its newest.
  const Names names = followed.NamesToCheck(file, "\\n0\\f.com", 1);
  EXPECT_EQ(1 + DirectoryTree::kLeftBehind, names.size());
  EXPECT_EQ("\\n1000\\f.com", names.at(1));
  EXPECT_EQ("\\n999\\f.com", names.at(2));
  followed.Release(file);
  // The root, n1000 and the nodes left at its first and latest names.
  EXPECT_EQ(2 + DirectoryTree::kLeftBehind, followed.Directories());
  followed.BeginPass();
  followed.BeginPass();
  followed.Settle(true);
  EXPECT_EQ(1u, followed.Directories());
}

// Renames of names read otherwise, at two levels above a held file,
// multiply its names (one for each pair of places): more than one look asks
// for. It is looked for at the likeliest ones, the newest places among
// them, and a WARN line names it; nothing more is looked at than the bound.
TEST(DirectoryTreeTest, AFileWithMoreNamesThanAreLookedAtIsLookedForAtTheLikeliestAndNamed) {
  test_support::SyslogCapture log;
  FollowedFiles followed("/v", 10000, std::chrono::seconds(60));
  FollowedFile* file = followed.Listed("\\a0\\b0\\f.com");
  const auto rename_fresh = [&followed](const std::string& above, const std::string& stem) {
    for (int i = 0; i < 20; ++i) {
      const std::string name = above + "\\" + stem + std::to_string(i);
      followed.Release(followed.Listed(name + "\\g"));
      followed.Renamed(name, above + "\\" + stem + std::to_string(i + 1));
    }
  };
  rename_fresh("", "a");
  rename_fresh("\\a20", "b");
  const Names names = followed.NamesToCheck(file, "\\a0\\b0\\f.com", 1);
  EXPECT_LT(DirectoryTree::kNamesOfAFile, names.size());
  EXPECT_GE(1 + FollowedFiles::kPlacesOfAFile, names.size());
  EXPECT_EQ("\\a20\\b20\\f.com", names.at(1));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "\\a19\\b19\\f.com"));
  EXPECT_EQ(std::vector<std::string>({"[/v/a20/b20/f.com] size=1 - not looked for beyond the 128 likeliest "
                                      "places the renames listed may have put it"}),
            test_support::PolicyLogMessages(log, "WARN"));
  followed.Release(file);
}

}  // namespace
}  // namespace nss
}  // namespace quvex
