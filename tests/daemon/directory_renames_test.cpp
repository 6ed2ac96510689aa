// DirectoryRenames: where the directory renames listed after a file's name
// have moved the file, and the bound of the history.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nss/daemon/directory_renames.h"

namespace quvex {
namespace nss {
namespace {

TEST(DirectoryRenamesTest, ANameFollowsTheRenamesListedAfterIt) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> renames;  // in listing order
    std::string name;
    uint64_t position;  // renames from this one on apply
    std::string moved;
  } cases[] = {
      {"no rename", {}, "\\d\\f.com", 0, "\\d\\f.com"},
      {"its directory", {{"\\d", "\\d2"}}, "\\d\\f.com", 0, "\\d2\\f.com"},
      {"a chain", {{"\\d", "\\d2"}, {"\\d2", "\\d3"}}, "\\d\\f.com", 0, "\\d3\\f.com"},
      {"two levels up", {{"\\d", "\\x"}}, "\\d\\e\\f.com", 0, "\\x\\e\\f.com"},
      {"into another directory", {{"\\d", "\\o\\d"}}, "\\d\\f.com", 0, "\\o\\d\\f.com"},
      {"out and back", {{"\\d", "\\d2"}, {"\\d2", "\\d"}}, "\\d\\f.com", 0, "\\d\\f.com"},
      {"below, then above", {{"\\a\\b", "\\a\\c"}, {"\\a", "\\z"}}, "\\a\\b\\f", 0, "\\z\\c\\f"},
      {"above, then the new name below",
       {{"\\a", "\\z"}, {"\\z\\b", "\\z\\c"}},
       "\\a\\b\\f",
       0,
       "\\z\\c\\f"},
      // Only whole components, and only directories above the file.
      {"a longer name", {{"\\d", "\\d2"}}, "\\dd\\f.com", 0, "\\dd\\f.com"},
      {"the name itself", {{"\\d", "\\d2"}}, "\\d", 0, "\\d"},
      {"listed before it", {{"\\d", "\\d2"}}, "\\d\\f.com", 1, "\\d\\f.com"},
      // A new directory under the old name, renamed in turn: a name takes
      // the renames from its own position on.
      {"the first d", {{"\\d", "\\d2"}, {"\\d", "\\d3"}}, "\\d\\f", 0, "\\d2\\f"},
      {"the second d", {{"\\d", "\\d2"}, {"\\d", "\\d3"}}, "\\d\\f", 1, "\\d3\\f"},
  };
  for (const auto& c : cases) {
    DirectoryRenames renames(10);
    for (const auto& rename : c.renames) renames.Add(rename.first, rename.second);
    EXPECT_EQ(c.moved, renames.Map(c.name, c.position)) << c.what;
    EXPECT_EQ(c.renames.size(), renames.End()) << c.what;
  }
}

TEST(DirectoryRenamesTest, TrimKeepsTheNewestRenamesAndSaysWhatItNoLongerCovers) {
  DirectoryRenames renames(2);
  renames.Add("\\a", "\\b");
  renames.Add("\\b", "\\c");
  renames.Add("\\c", "\\d");
  // A listing's renames all stay until it has been handled.
  EXPECT_TRUE(renames.Covers(0));
  EXPECT_EQ("\\d\\f", renames.Map("\\a\\f", 0));
  renames.Trim();
  EXPECT_FALSE(renames.Covers(0));
  EXPECT_TRUE(renames.Covers(1));
  EXPECT_TRUE(renames.Covers(3));
  EXPECT_EQ("\\d\\f", renames.Map("\\b\\f", 1));
  EXPECT_EQ(3u, renames.End());
  renames.Add("\\b", "\\e");
  renames.Trim();
  // The index forgot the trimmed rename of \b, not the new one.
  EXPECT_EQ("\\e\\f", renames.Map("\\b\\f", 2));
  EXPECT_EQ("\\b\\f", renames.Map("\\b\\f", 4));
}

}  // namespace
}  // namespace nss
}  // namespace quvex
