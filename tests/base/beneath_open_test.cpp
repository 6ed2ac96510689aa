// Opening, creating, unlinking and making directories beneath a directory:
// a user who swaps a directory for a symbolic link must not steer the call
// into another tree. Every test runs twice: with openat2 and with the
// component-wise walk that replaces it on older kernels.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_beneath.h"
#include "base/qx_beneath_internal.h"
#include "base/support/deep_tree.h"
#include "base/support/log_capture.h"

namespace quvex {
namespace base {
namespace {

using test_support::DeepDirectoryNames;
using test_support::JoinedPath;
using test_support::MakeNestedDirectories;
using test_support::ReadWholeFile;
using test_support::ScratchDir;
using test_support::WriteWholeFile;

std::string ReadFd(const Descriptor& fd) {
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read(fd.Get(), buffer, sizeof buffer)) > 0) text.append(buffer, got);
  return text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// base/dir/sub/file.txt is the user's file; other/dir/sub/file.txt is the
// tree an attacker wants the daemon to touch instead.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    beneath_internal::ForceComponentWalk(GetParam());
    BuildTrees(m_scratch.Path());
  }
  void TearDown() override { beneath_internal::ForceComponentWalk(false); }

  // Builds the two trees in `root` and makes them the current ones.
  void BuildTrees(const std::string& root) {
    m_root = root;
    for (const std::string& tree : {Base(), Other()}) {
      ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
      ASSERT_EQ(0, mkdir((tree + "/dir").c_str(), 0755));
      ASSERT_EQ(0, mkdir((tree + "/dir/sub").c_str(), 0755));
    }
    WriteWholeFile(Base() + "/dir/sub/file.txt", "inside");
    WriteWholeFile(Other() + "/dir/sub/file.txt", "outside");
    WriteWholeFile(Other() + "/file.txt", "outside");
  }

  std::string Base() const { return m_root + "/base"; }
  std::string Other() const { return m_root + "/other"; }

  // Replaces base/<component> by a link to the same place in other/.
  void SwapForLink(const std::string& component) {
    const std::string victim = Base() + "/" + component;
    ASSERT_EQ(0, rename(victim.c_str(), (victim + ".moved").c_str()));
    ASSERT_EQ(0, symlink((Other() + "/" + component).c_str(), victim.c_str()));
  }

  ScratchDir m_scratch;
  std::string m_root;
};

TEST_P(BeneathTest, ServesTheRealTree) {
  Descriptor base = OpenBaseDirectory(Base());
  ASSERT_TRUE(base.IsValid());

  Descriptor in = OpenBeneath(base.Get(), "dir/sub/file.txt", O_RDONLY);
  ASSERT_TRUE(in.IsValid()) << strerror(errno);
  EXPECT_EQ("inside", ReadFd(in));

  Descriptor created = OpenBeneath(base.Get(), "./dir//sub/new.txt",
                                   O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created.IsValid()) << strerror(errno);
  ASSERT_EQ(3, write(created.Get(), "new", 3));
  struct stat st;
  ASSERT_EQ(0, stat((Base() + "/dir/sub/new.txt").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_FALSE(OpenBeneath(base.Get(), "dir/sub/new.txt",
                           O_WRONLY | O_CREAT | O_EXCL, 0600).IsValid());
  EXPECT_EQ(EEXIST, errno);

  Descriptor out = OpenBeneath(base.Get(), "dir/sub/file.txt", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(out.IsValid()) << strerror(errno);
  ASSERT_EQ(5, write(out.Get(), "cured", 5));
  EXPECT_EQ("cured", ReadWholeFile(Base() + "/dir/sub/file.txt"));
  EXPECT_FALSE(OpenBeneath(base.Get(), "dir/sub/absent", O_WRONLY).IsValid());
  EXPECT_EQ(ENOENT, errno);

  EXPECT_TRUE(MkdirBeneath(base.Get(), "dir/sub/made", 0700));
  EXPECT_TRUE(Exists(Base() + "/dir/sub/made"));
  EXPECT_TRUE(UnlinkBeneath(base.Get(), "dir/sub/made", AT_REMOVEDIR));
  EXPECT_TRUE(UnlinkBeneath(base.Get(), "dir/sub/new.txt"));
  EXPECT_FALSE(Exists(Base() + "/dir/sub/new.txt"));

  std::string leaf;
  Descriptor parent = OpenParentBeneath(base.Get(), "dir/sub/file.txt", &leaf);
  ASSERT_TRUE(parent.IsValid());
  EXPECT_EQ("file.txt", leaf);
  EXPECT_EQ(0, fstatat(parent.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW));

  Descriptor itself = OpenBeneath(base.Get(), "", O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(itself.IsValid());
}

// Each operation on "file.txt" or on a new entry "planted" in the directory
// `dir` beneath `base_fd`; true when it succeeded.
struct Operation {
  const char* name;
  bool (*run)(int base_fd, const std::string& dir);
};
const Operation kOperations[] = {
    {"read", [](int b, const std::string& dir) {
       return OpenBeneath(b, dir + "/file.txt", O_RDONLY).IsValid();
     }},
    {"write", [](int b, const std::string& dir) {
       return OpenBeneath(b, dir + "/file.txt", O_WRONLY | O_TRUNC).IsValid();
     }},
    {"create", [](int b, const std::string& dir) {
       return OpenBeneath(b, dir + "/planted", O_WRONLY | O_CREAT | O_EXCL, 0644).IsValid();
     }},
    {"unlink", [](int b, const std::string& dir) { return UnlinkBeneath(b, dir + "/file.txt"); }},
    {"mkdir", [](int b, const std::string& dir) {
       return MkdirBeneath(b, dir + "/planted", 0755);
     }},
    {"parent", [](int b, const std::string& dir) {
       std::string leaf;
       return OpenParentBeneath(b, dir + "/file.txt", &leaf).IsValid();
     }},
};

// Every operation refuses a directory that was swapped for a link, at either
// depth, and leaves the other tree exactly as it was.
TEST_P(BeneathTest, RefusesAParentSwappedForALink) {
  for (const char* swapped : {"dir", "dir/sub"}) {
    SCOPED_TRACE(swapped);
    const std::string root = m_scratch / std::to_string(strlen(swapped));
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    BuildTrees(root);
    SwapForLink(swapped);
    Descriptor base = OpenBaseDirectory(Base());
    ASSERT_TRUE(base.IsValid());
    for (const Operation& operation : kOperations) {
      SCOPED_TRACE(operation.name);
      errno = 0;
      EXPECT_FALSE(operation.run(base.Get(), "dir/sub"));
      EXPECT_EQ(ELOOP, errno) << strerror(errno);
    }
    EXPECT_EQ("outside", ReadWholeFile(Other() + "/dir/sub/file.txt"));
    EXPECT_FALSE(Exists(Other() + "/dir/sub/planted"));
    // The string-base form resolves the same way.
    EXPECT_FALSE(OpenBeneath(Base(), Base() + "/dir/sub/file.txt", O_RDONLY).IsValid());
    EXPECT_EQ(ELOOP, errno);
  }
}

TEST_P(BeneathTest, ALinkAsTheLastComponentIsNeverFollowed) {
  const std::string link = Base() + "/dir/sub/link.txt";
  ASSERT_EQ(0, symlink((Other() + "/file.txt").c_str(), link.c_str()));
  Descriptor base = OpenBaseDirectory(Base());
  EXPECT_FALSE(OpenBeneath(base.Get(), "dir/sub/link.txt", O_RDONLY).IsValid());
  EXPECT_EQ(ELOOP, errno);
  EXPECT_FALSE(OpenBeneath(base.Get(), "dir/sub/link.txt", O_WRONLY | O_CREAT, 0644).IsValid());
  EXPECT_FALSE(OpenBeneath(base.Get(), "dir/sub/link.txt",
                           O_WRONLY | O_CREAT | O_EXCL, 0644).IsValid());
  EXPECT_EQ(EEXIST, errno);
  // Unlinking removes the link itself.
  EXPECT_TRUE(UnlinkBeneath(base.Get(), "dir/sub/link.txt"));
  EXPECT_FALSE(Exists(link));
  EXPECT_EQ("outside", ReadWholeFile(Other() + "/file.txt"));
}

TEST_P(BeneathTest, PathsLeavingTheBaseAreRefused) {
  struct Case {
    std::string path;  // given to the string-base form
    int error;         // 0: opens
  };
  const std::string base = Base();
  const Case cases[] = {
      {"dir/sub/file.txt", 0},
      {base + "/dir/sub/file.txt", 0},
      {base + "//dir/./sub/file.txt", 0},
      {"../other/file.txt", EXDEV},
      {"dir/../../other/file.txt", EXDEV},
      {"dir/sub/..", EXDEV},
      {Other() + "/file.txt", EXDEV},
      {base + "2/file.txt", EXDEV},
      {"dir/sub/file.txt/more", ENOTDIR},
      {"dir/missing/file.txt", ENOENT},
  };
  for (const std::string& written_base : {base, base + "/"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(written_base + " " + c.path);
      errno = 0;
      Descriptor fd = OpenBeneath(written_base, c.path, O_RDONLY);
      EXPECT_EQ(c.error == 0, fd.IsValid());
      if (c.error) {
        EXPECT_EQ(c.error, errno) << strerror(errno);
      }
    }
  }
  Descriptor base_fd = OpenBaseDirectory(base);
  EXPECT_FALSE(OpenBeneath(base_fd.Get(), "/etc/hostname", O_RDONLY).IsValid());
  EXPECT_EQ(EXDEV, errno);
  std::string leaf;
  EXPECT_FALSE(OpenParentBeneath(base_fd.Get(), "./", &leaf).IsValid());
  EXPECT_EQ(EINVAL, errno);
}

// The volume directory itself may be a link: the administrator's choice.
TEST_P(BeneathTest, TheBaseItselfMayBeALink) {
  const std::string link = m_scratch / "volume";
  ASSERT_EQ(0, symlink(Base().c_str(), link.c_str()));
  Descriptor fd = OpenBeneath(link, link + "/dir/sub/file.txt", O_RDONLY);
  ASSERT_TRUE(fd.IsValid()) << strerror(errno);
  EXPECT_EQ("inside", ReadFd(fd));
  EXPECT_TRUE(UnlinkBeneath(link + "/", "dir/sub/file.txt"));
  EXPECT_FALSE(Exists(Base() + "/dir/sub/file.txt"));
  // The link of the base does not let one below it through.
  SwapForLink("dir");
  EXPECT_FALSE(OpenBeneath(link, link + "/dir/sub/file.txt", O_RDONLY).IsValid());
  EXPECT_EQ(ELOOP, errno);
}

// Deep directories give a path longer than PATH_MAX, which no single call
// takes: every operation reaches the entries below them step by step, and
// still refuses a directory on the way that was swapped for a link.
TEST_P(BeneathTest, APathLongerThanPathMaxIsReachedStepByStep) {
  const std::vector<std::string> names = DeepDirectoryNames(PATH_MAX);
  const std::string deep = JoinedPath(names);
  Descriptor base = OpenBaseDirectory(Base());
  ASSERT_TRUE(base.IsValid());
  const Descriptor upper = MakeNestedDirectories(
      base.Get(), std::vector<std::string>(names.begin(), names.end() - 1));
  ASSERT_TRUE(upper.IsValid()) << strerror(errno);
  const Descriptor bottom = MakeNestedDirectories(upper.Get(), {names.back()});
  ASSERT_TRUE(bottom.IsValid()) << strerror(errno);
  {
    const Descriptor file(
        openat(bottom.Get(), "file.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_EQ(4, write(file.Get(), "deep", 4));
  }
  struct stat written;
  ASSERT_EQ(0, fstatat(bottom.Get(), "file.txt", &written, AT_SYMLINK_NOFOLLOW));

  Descriptor in = OpenBeneath(base.Get(), deep + "/file.txt", O_RDONLY);
  ASSERT_TRUE(in.IsValid()) << strerror(errno);
  EXPECT_EQ("deep", ReadFd(in));
  Descriptor whole = OpenBeneath(Base(), Base() + "/" + deep + "/file.txt", O_RDONLY);
  ASSERT_TRUE(whole.IsValid()) << strerror(errno);
  EXPECT_EQ("deep", ReadFd(whole));
  std::string leaf;
  Descriptor parent = OpenParentBeneath(base.Get(), deep + "/file.txt", &leaf);
  ASSERT_TRUE(parent.IsValid()) << strerror(errno);
  EXPECT_EQ("file.txt", leaf);
  struct stat st;
  ASSERT_EQ(0, fstatat(parent.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW));
  EXPECT_EQ(written.st_ino, st.st_ino);
  EXPECT_TRUE(
      OpenBeneath(base.Get(), deep + "/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600).IsValid())
      << strerror(errno);
  EXPECT_EQ(0, fstatat(bottom.Get(), "new.txt", &st, AT_SYMLINK_NOFOLLOW));
  EXPECT_TRUE(MkdirBeneath(base.Get(), deep + "/made", 0700)) << strerror(errno);
  EXPECT_TRUE(UnlinkBeneath(base.Get(), deep + "/made", AT_REMOVEDIR)) << strerror(errno);
  EXPECT_TRUE(UnlinkBeneath(Base(), Base() + "/" + deep + "/file.txt")) << strerror(errno);
  EXPECT_NE(0, fstatat(bottom.Get(), "file.txt", &st, AT_SYMLINK_NOFOLLOW));
  EXPECT_NE(0, fstatat(bottom.Get(), "made", &st, AT_SYMLINK_NOFOLLOW));

  // The last directory becomes a link to other/dir/sub, which holds a
  // file.txt of its own.
  const std::string last = names.back();
  ASSERT_EQ(0, renameat(upper.Get(), last.c_str(), upper.Get(), (last + ".moved").c_str()));
  ASSERT_EQ(0, symlinkat((Other() + "/dir/sub").c_str(), upper.Get(), last.c_str()));
  for (const Operation& operation : kOperations) {
    SCOPED_TRACE(operation.name);
    errno = 0;
    EXPECT_FALSE(operation.run(base.Get(), deep));
    EXPECT_EQ(ELOOP, errno) << strerror(errno);
  }
  EXPECT_FALSE(OpenBeneath(Base(), Base() + "/" + deep + "/file.txt", O_RDONLY).IsValid());
  EXPECT_EQ(ELOOP, errno) << strerror(errno);
  EXPECT_EQ("outside", ReadWholeFile(Other() + "/dir/sub/file.txt"));
  EXPECT_FALSE(Exists(Other() + "/dir/sub/planted"));
}

// Reopening an O_PATH descriptor for the file's data never blocks on what
// is not a regular file: a FIFO without a writer opens for reading, and
// without a reader is refused for writing, at once. (That a regular file's
// lease is waited for is shown by the check workers' tests.)
TEST(ReopenForData, AFifoNeverBlocks) {
  ScratchDir scratch;
  const std::string fifo = scratch / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const Descriptor path(open(fifo.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(path.IsValid()) << strerror(errno);
  EXPECT_TRUE(ReopenForData(path.Get(), O_RDONLY).IsValid()) << strerror(errno);
  EXPECT_FALSE(ReopenForData(path.Get(), O_WRONLY).IsValid());
  EXPECT_EQ(ENXIO, errno);
  // A regular file opens as ReopenDescriptor opens it.
  WriteWholeFile(scratch / "file.txt", "data");
  const Descriptor file(open((scratch / "file.txt").c_str(), O_PATH | O_CLOEXEC));
  const Descriptor data = ReopenForData(file.Get(), O_RDONLY);
  ASSERT_TRUE(data.IsValid()) << strerror(errno);
  EXPECT_EQ("data", ReadFd(data));
}

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Walk" : "Openat2");
                         });

}  // namespace
}  // namespace base
}  // namespace quvex
