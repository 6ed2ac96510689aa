// A user's file removed only while its entry is still the file the caller
// knows: the entry renamed over by another one, or gone, is left alone.
#include "nss/policy/quarantine_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "protocols/support/standin_process.h"

namespace quvex {
namespace nss {
namespace {

using test_support::TempDir;

// The ASSERT only returns from this helper, not from the calling test.
void Write(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, file);
  std::fputs(text.c_str(), file);
  std::fclose(file);
}

bool Exists(const std::string& path) {
  struct stat status;
  // lstat does not follow links, so a symlink left at the path still counts as existing.
  return ::lstat(path.c_str(), &status) == 0;
}

TEST(UserFileRemoval, TakesOnlyTheFileItWasGiven) {
  // These are the changes made between taking the stat snapshot and asking for the removal.
  enum Change { kNone, kOtherRenamedIn, kGone };
  const struct {
    const char* change_name;
    Change change;
    UserFile::Removal removal;
  } cases[] = {
      {"unchanged", kNone, UserFile::Removal::kRemoved},
      {"another file renamed into its place", kOtherRenamedIn, UserFile::Removal::kOther},
      {"gone", kGone, UserFile::Removal::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change_name);
    TempDir dir;
    ASSERT_EQ(0, ::mkdir((dir / "sub").c_str(), 0755));
    const std::string path = dir / "sub/f.txt";
    Write(path, "known");
    struct stat known;
    // This snapshot of the original file is the identity UnlinkIfSame compares against.
    ASSERT_EQ(0, ::lstat(path.c_str(), &known));
    if (c.change == kOtherRenamedIn) {
      Write(dir / "other", "another user's");
      // rename puts a different file under the same name, so the name matches but the snapshot no
      // longer does.
      ASSERT_EQ(0, ::rename((dir / "other").c_str(), path.c_str()));
    } else if (c.change == kGone) {
      ASSERT_EQ(0, ::unlink(path.c_str()));
    }
    // The file is named relative to an O_PATH directory descriptor, as "sub/f.txt".
    auto directory = std::make_shared<const base::Descriptor>(::open(dir.Path().c_str(), O_PATH | O_DIRECTORY));
    // errno is cleared so that the ENOENT check can only reflect this call.
    errno = 0;
    EXPECT_EQ(c.removal, UserFile(directory, "sub/f.txt").UnlinkIfSame(known));
    if (c.change == kGone) {
      EXPECT_EQ(ENOENT, errno);
    }
    // Only the renamed-in file must survive: the unchanged one is removed, and the gone one was
    // never there.
    EXPECT_EQ(c.change == kOtherRenamedIn, Exists(path));
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
