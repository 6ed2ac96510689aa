// Appending a statistics block: what the daemon, as root, may be made to
// write into by whoever can write the statistics directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/qx_descriptor.h"
#include "base/qx_stat_file.h"
#include "base/support/log_capture.h"

namespace quvex {
namespace base {
namespace {

using test_support::ReadWholeFile;
using test_support::ScratchDir;
using test_support::WriteWholeFile;

std::string Append(const std::string& path, bool* printed) {
  *printed = false;
  return AppendStatisticsBlock(path, [printed](std::ostream& out) {
    *printed = true;
    out << "block\n";
  });
}

std::string OpenFailure(const std::string& path, int error) {
  return "Error in open file " + path + " for writing: " + std::strerror(error);
}

TEST(AppendStatisticsBlockTest, AppendsToAPlainFileAndCreatesAMissingOne) {
  ScratchDir dir;
  WriteWholeFile(dir / "old.txt", "earlier\n");
  bool printed = false;
  EXPECT_EQ("", Append(dir / "old.txt", &printed));
  EXPECT_EQ("", Append(dir / "new.txt", &printed));
  EXPECT_EQ("earlier\nblock\n", ReadWholeFile(dir / "old.txt"));
  EXPECT_EQ("block\n", ReadWholeFile(dir / "new.txt"));
}

// A link put where the file goes must not lead the append to the file it
// names, and a directory is no statistics file either.
TEST(AppendStatisticsBlockTest, ALinkOrADirectoryInItsPlaceIsRefused) {
  ScratchDir dir;
  WriteWholeFile(dir / "target", "keep\n");
  ASSERT_EQ(0, ::symlink((dir / "target").c_str(), (dir / "link.txt").c_str()));
  ASSERT_EQ(0, ::symlink((dir / "absent").c_str(), (dir / "dangling.txt").c_str()));
  ASSERT_EQ(0, ::mkdir((dir / "dir.txt").c_str(), 0755));
  const struct {
    const char* name;
    int error;
  } cases[] = {{"link.txt", ELOOP}, {"dangling.txt", ELOOP}, {"dir.txt", EISDIR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool printed = true;
    EXPECT_EQ(OpenFailure(dir / c.name, c.error), Append(dir / c.name, &printed));
    EXPECT_FALSE(printed);
  }
  EXPECT_EQ("keep\n", ReadWholeFile(dir / "target"));
  struct stat info;
  EXPECT_NE(0, ::lstat((dir / "absent").c_str(), &info));
}

// A FIFO would hold the signal loop that serves SIGUSR1: with a reader that
// never reads, once the pipe is full; without one, at the open itself.
TEST(AppendStatisticsBlockTest, AFifoInItsPlaceIsRefusedWithoutWaiting) {
  ScratchDir dir;
  const std::string fifo = dir / "fifo.txt";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
  bool printed = true;
  {
    Descriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(reader.IsValid());
    EXPECT_EQ(OpenFailure(fifo, EINVAL), Append(fifo, &printed));
    EXPECT_FALSE(printed);
    char byte;
    EXPECT_EQ(0, ::read(reader.Get(), &byte, 1)) << "the block went into the FIFO";
  }
  EXPECT_EQ(OpenFailure(fifo, ENXIO), Append(fifo, &printed));
  EXPECT_FALSE(printed);
}

}  // namespace
}  // namespace base
}  // namespace quvex
