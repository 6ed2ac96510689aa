// Expansion of "pid:" entries of address lists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "ipc/sessions/pid_file.h"
#include "sessions/support/log_capture.h"
#include "sessions/support/session_helpers.h"
#include "sessions/support/test_server.h"

namespace quvex {
namespace ipc {
namespace {

using test::LogCapture;

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::IpcLog().SetLevel(base::kLogDebug);
    LogCapture::Start();
  }

  std::string Write(const std::string& name, const std::string& content,
                    mode_t mode = 0644) {
    const std::string path = m_dir.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::list<std::string> Parse(const std::string& spec) {
    std::list<std::string> addresses{"earlier"};
    EXPECT_TRUE(ParsePidFile(addresses, spec)) << spec;
    addresses.pop_front();
    return addresses;
  }

  test::TempDir m_dir;
};

TEST_F(PidFileTest, ListsSocketPathsAndHostPortPairsInFileOrder) {
  const std::string path = Write("quvexd.pid", "1234\n/var/run/q.sock\nhost:3000\n");
  EXPECT_EQ((std::list<std::string>{"local:/var/run/q.sock", "inet:3000@host"}),
            Parse("pid:" + path));
  EXPECT_EQ(2, LogCapture::Count("ParsePidFile: add address '"));
  EXPECT_TRUE(LogCapture::Contains("ParsePidFile: add address 'inet:3000@host' from pid file"));
  EXPECT_TRUE(LogCapture::Contains("ParsePidFile: success parse pid file"));
}

TEST_F(PidFileTest, LinesAreTakenAsTheyAre) {
  struct Case {
    const char* content;
    std::list<std::string> expected;
  };
  const Case cases[] = {
      {"1\n/a\n/b", {"local:/a", "local:/b"}},           // no final newline
      {"1\n::1:3000\n", {"inet:3000@::1"}},              // IPv6: last colon
      {"1\n/a\r\n", {"local:/a\r"}},                     // CR kept
      {"\n/a\n", {"local:/a"}},                          // empty pid line
      {"1\n\n/a\n", {"local:", "local:/a"}},             // empty line
      {"  1 \n  host : 7 \n", {"inet: 7 @  host "}},     // no trimming
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string path = Write("f" + std::to_string(index++), c.content);
    EXPECT_EQ(c.expected, Parse("pid:" + path)) << c.content;
  }
}

TEST_F(PidFileTest, SchemeIsPidInAnyCaseWithBlanksAround) {
  const std::string path = Write("p", "1\n/x\n");
  EXPECT_EQ(std::list<std::string>{"local:/x"}, Parse("PID:" + path));
  EXPECT_EQ(std::list<std::string>{"local:/x"}, Parse(" Pid :" + path));
  for (const std::string& spec :
       {"pidfile:" + path, "local:" + path, std::string("no colon")}) {
    std::list<std::string> addresses{"kept"};
    EXPECT_FALSE(ParsePidFile(addresses, spec)) << spec;
    EXPECT_EQ(std::list<std::string>{"kept"}, addresses);
  }
}

TEST_F(PidFileTest, UnreadableFilesGiveNoAddressAndOneErrorLine) {
  const std::string missing = m_dir.Path() + "/missing";
  EXPECT_TRUE(Parse("pid:" + missing).empty());
  EXPECT_TRUE(LogCapture::Contains(
      "Error during load and parse pid file '" + missing +
      "':can not open file for reading:No such file or directory"));

  EXPECT_TRUE(Parse("pid:").empty());
  EXPECT_TRUE(LogCapture::Contains("Error during load and parse pid file '':can not open file for reading:"));

  const std::string empty = Write("empty", "");
  EXPECT_TRUE(Parse("pid:" + empty).empty());
  EXPECT_TRUE(LogCapture::Contains("Error during load and parse pid file '" +
                                   empty + "':can not find pid number"));

  const std::string onlyPid = Write("only", "42\n");
  EXPECT_TRUE(Parse("pid:" + onlyPid).empty());
  EXPECT_TRUE(LogCapture::Contains("Can not find any address in pid file '" +
                                   onlyPid + "'"));
}

TEST_F(PidFileTest, RefusesFilesOthersCouldHavePlanted) {
  const std::string groupWritable = Write("gw", "1\n/evil\n", 0664);
  EXPECT_TRUE(Parse("pid:" + groupWritable).empty());
  EXPECT_TRUE(LogCapture::Contains("Error during load and parse pid file '" +
                                   groupWritable +
                                   "':pid file is writable by group or others"));

  const std::string worldWritable = Write("ww", "1\n/evil\n", 0646);
  EXPECT_TRUE(Parse("pid:" + worldWritable).empty());

  const std::string huge = Write("huge", "1\n" + std::string(70000, 'x') + "\n");
  EXPECT_TRUE(Parse("pid:" + huge).empty());
  EXPECT_TRUE(LogCapture::Contains("pid file is larger than 65536 bytes"));

  EXPECT_TRUE(Parse("pid:" + m_dir.Path()).empty());  // a directory
}

// A peer under a service account of its own writes its pid file into a
// directory of its own: read when only that account and root can write the
// directory; refused wherever anybody else could have put the file.
TEST_F(PidFileTest, AFileOfAnotherUserIsReadOnlyFromThatUsersOwnDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kService = 65534;
  struct Case {
    const char* name;
    uid_t directory_owner;
    mode_t directory_mode;
    uid_t file_owner;
    bool read;
  };
  const Case cases[] = {
      {"the account's own directory", kService, 0755, kService, true},
      {"a root file anywhere", kService, 0757, 0, true},
      {"a root directory", 0, 0755, kService, false},
      {"its directory writable by others", kService, 0757, kService, false},
      {"its directory writable by its group", kService, 0775, kService, false},
      {"the directory of another user", 1, 0755, kService, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = m_dir.Path() + "/" + std::to_string(index++);
    ASSERT_EQ(0, ::mkdir(home.c_str(), 0700));
    const std::string path = home + "/quvexd.pid";
    std::ofstream(path) << "1\n/run/quvexd.sock\n";
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    ASSERT_EQ(0, ::chown(path.c_str(), c.file_owner, 0));
    ASSERT_EQ(0, ::chown(home.c_str(), c.directory_owner, 0));
    ASSERT_EQ(0, ::chmod(home.c_str(), c.directory_mode));
    LogCapture::Start();
    const std::list<std::string> addresses = Parse("pid:" + path);
    if (c.read) {
      EXPECT_EQ(std::list<std::string>{"local:/run/quvexd.sock"}, addresses);
    } else {
      EXPECT_TRUE(addresses.empty());
      EXPECT_TRUE(LogCapture::Contains(
          "Error during load and parse pid file '" + path +
          "':pid file belongs to uid 65534, neither root nor uid 0 nor the "
          "owner of a directory only it and root can write"))
          << LogCapture::Dump();
    }
  }
}

// A root file is trusted wherever it lies, since only root can have put it
// there; a link to it is not the file. In a directory that others may write
// (sticky, as /tmp is), anybody can put a link at the pid file's name that
// leads to a root file of lines they chose (a quarantined copy of a file of
// theirs, for one) and so name the scanner. In a directory only root may
// write, the link is the administrator's; in one that only a peer's own
// account may write besides, that account's, which names the peer anyway.
TEST_F(PidFileTest, ALinkIsFollowedOnlyInADirectoryOthersMayNotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the linked file as root";
  const std::string chosen = Write("chosen", "1\n/home/someone/fake.sock\n");
  const std::string refused = "':pid file is reached through a link in a directory that "
                              "others may write";
  constexpr uid_t kService = 65534;
  struct Case {
    const char* name;
    uid_t directory_owner;
    mode_t directory_mode;
    bool symbolic;
    bool read;
  };
  const Case cases[] = {
      {"symbolic link, shared directory", 0, 01777, true, false},
      {"hard link, shared directory", 0, 01777, false, false},
      {"symbolic link, group-writable directory", 0, 0775, true, false},
      {"symbolic link, root's directory", 0, 0755, true, true},
      {"hard link, root's directory", 0, 0755, false, true},
      {"symbolic link, a service account's directory", kService, 0755, true, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = m_dir.Path() + "/run" + std::to_string(index++);
    ASSERT_EQ(0, ::mkdir(directory.c_str(), 0700));
    ASSERT_EQ(0, ::chown(directory.c_str(), c.directory_owner, 0));
    ASSERT_EQ(0, ::chmod(directory.c_str(), c.directory_mode));
    const std::string path = directory + "/quvexd.pid";
    ASSERT_EQ(0, c.symbolic ? ::symlink(chosen.c_str(), path.c_str())
                            : ::link(chosen.c_str(), path.c_str()));
    LogCapture::Start();
    const std::list<std::string> addresses = Parse("pid:" + path);
    if (c.read) {
      EXPECT_EQ(std::list<std::string>{"local:/home/someone/fake.sock"}, addresses);
    } else {
      EXPECT_TRUE(addresses.empty());
      EXPECT_TRUE(LogCapture::Contains("Error during load and parse pid file '" + path + refused))
          << LogCapture::Dump();
    }
    ASSERT_EQ(0, ::unlink(path.c_str()));
  }
}

// A link at the pid file's name leads only where its maker could have put a
// pid file: a service account that can write its own directory must not make
// this process read a file of root's (its lines would become addresses, and
// the addresses go into the log).
TEST_F(PidFileTest, ALinkIsFollowedOnlyToAFileItsMakerCouldHaveWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kService = 65534;
  const std::string secrets = m_dir.Path() + "/root-only";
  ASSERT_EQ(0, ::mkdir(secrets.c_str(), 0700));
  const std::string rootFile = secrets + "/shadow";
  std::ofstream(rootFile) << "root:x\nsecret-line\n";
  ASSERT_EQ(0, ::chmod(rootFile.c_str(), 0600));
  struct Case {
    const char* name;
    uid_t link_owner;
    uid_t target_owner;
    bool read;
  };
  const Case cases[] = {
      {"the account's link to a file of root", kService, 0, false},
      {"the account's link to a file of its own", kService, kService, true},
      {"root's link to a file of root", 0, 0, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = m_dir.Path() + "/" + std::to_string(index++);
    ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
    std::string target = rootFile;
    if (c.target_owner != 0) {
      target = home + "/real.pid";
      std::ofstream(target) << "1\nsecret-line\n";
      ASSERT_EQ(0, ::chown(target.c_str(), c.target_owner, 0));
    }
    const std::string link = home + "/quvexd.pid";
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    ASSERT_EQ(0, ::lchown(link.c_str(), c.link_owner, 0));
    ASSERT_EQ(0, ::chown(home.c_str(), kService, 0));
    LogCapture::Start();
    const std::list<std::string> addresses = Parse("pid:" + link);
    if (c.read) {
      EXPECT_EQ(std::list<std::string>{"local:secret-line"}, addresses);
    } else {
      EXPECT_TRUE(addresses.empty());
      EXPECT_TRUE(LogCapture::Contains(
          "Error during load and parse pid file '" + link +
          "':pid file is a link of uid 65534 to a file of uid 0"))
          << LogCapture::Dump();
      EXPECT_FALSE(LogCapture::Contains("secret-line"));
    }
  }
}

TEST_F(PidFileTest, FifoIsRefusedWithoutBlocking) {
  const std::string fifo = m_dir.Path() + "/fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Parse("pid:" + fifo).empty());
  EXPECT_LT(test::ElapsedMs(start), 2000);
  EXPECT_TRUE(LogCapture::Contains("Error during load and parse pid file '" +
                                   fifo + "':pid file is not a regular file"));
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
