// Shell children: what they inherit from a daemon thread (nothing of its
// signal state, no descriptor but 0-2), their statuses, their input pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "framework/child_process.h"
#include "sessions/support/test_server.h"

namespace quvex {
namespace framework {
namespace {

// Puts the calling thread into the daemon's signal state for the test's life:
// the daemon's signals blocked, SIGINT and SIGQUIT ignored.
class DaemonSignalState {
 public:
  DaemonSignalState() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGALRM, SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) {
      sigaddset(&blocked, s);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &m_mask);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &m_int);
    sigaction(SIGQUIT, &ignore, &m_quit);
  }
  ~DaemonSignalState() {
    sigaction(SIGQUIT, &m_quit, nullptr);
    sigaction(SIGINT, &m_int, nullptr);
    pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
  }

 private:
  sigset_t m_mask;
  struct sigaction m_int;
  struct sigaction m_quit;
};

// One signal-set field ("SigBlk", "SigIgn") of /proc/<pid>/status, without
// the C library's reserved signals (32 up to SIGRTMIN), which its spawn keeps
// ignored in the child and which no program may use.
uint64_t SignalField(pid_t pid, const std::string& name) {
  uint64_t reserved = 0;
  for (int s = 32; s < SIGRTMIN; ++s) reserved |= uint64_t(1) << (s - 1);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      std::istringstream value(line.substr(name.size() + 1));
      uint64_t bits = 0;
      value >> std::hex >> bits;
      return bits & ~reserved;
    }
  }
  ADD_FAILURE() << name << " not found";
  return ~uint64_t(0);
}

std::set<int> OpenDescriptors(pid_t pid) {
  std::set<int> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : boost::filesystem::directory_iterator(dir)) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// The child's descriptors once its start-up is over: right after the exec the
// dynamic loader holds each library it maps open for a moment, so a set with
// more than 0-2 is read again until it has settled or ten seconds have passed.
// An inherited descriptor never goes away and so is still in the set returned.
std::set<int> SettledDescriptors(pid_t pid) {
  std::set<int> fds;
  test::WaitUntil([&] { return (fds = OpenDescriptors(pid)) == std::set<int>{0, 1, 2}; },
                  std::chrono::seconds(10));
  return fds;
}

TEST(ChildProcess, StartsWithCleanSignalStateAndOnlyTheStandardDescriptors) {
  DaemonSignalState daemon_like;
  // Descriptors that some library opened without close-on-exec: the lowest
  // free one and a high one.
  const int opened = open("/dev/null", O_RDONLY);
  ASSERT_LE(0, opened);
  const int leaked = 50;
  ASSERT_EQ(leaked, dup2(opened, leaked));

  // The shell waits for one line, so its state can be read meanwhile; the
  // spawn returns only after the exec, when mask and dispositions are final.
  ChildProcess child("read line", ChildProcess::kPipeInput);
  EXPECT_EQ((std::set<int>{0, 1, 2}), SettledDescriptors(child.Pid()));
  EXPECT_EQ(0u, SignalField(child.Pid(), "SigBlk"));
  EXPECT_EQ(0u, SignalField(child.Pid(), "SigIgn"));

  ASSERT_TRUE(child.WriteInput("go\n", 3));
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(leaked);
  close(opened);
}

TEST(ChildProcess, ReportsHowTheCommandEnded) {
  struct Case {
    const char* command;
    bool exited;
    int number;  // exit code or signal
  };
  const Case cases[] = {
      {"true", true, 0},
      {"exit 3", true, 3},
      {"kill -9 $$", false, SIGKILL},
      {"kill -TERM $$", false, SIGTERM},  // even though the caller blocks it
      {"/nonexistent/program", true, 127},
  };
  DaemonSignalState daemon_like;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const int status = RunShellCommand(c.command);
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(c.number, WEXITSTATUS(status));
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(c.number, WTERMSIG(status));
    }
  }
}

TEST(ChildProcess, ACommandThatCannotStartIsAnErrorNotAStatus) {
  // Longer than the kernel takes as one argument, so the exec itself fails.
  const std::string command = "true " + std::string(200000, 'x');
  errno = 0;
  EXPECT_EQ(-1, RunShellCommand(command));
  EXPECT_EQ(E2BIG, errno);
  try {
    ChildProcess child(command, ChildProcess::kPipeInput);
    ADD_FAILURE() << "started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(E2BIG, e.code().value());
  }
}

TEST(ChildProcess, DeliversTheWholeInputAndItsEnd) {
  test_support::ScratchDir dir;
  std::string data;
  for (int i = 0; data.size() < (1 << 20); ++i) data += std::to_string(i) + '\n';
  ChildProcess child("cat > '" + dir / "out" + "'", ChildProcess::kPipeInput);
  ASSERT_TRUE(child.WriteInput(data.data(), data.size()));
  EXPECT_EQ(0, child.Wait());
  EXPECT_EQ(data, test_support::ReadWholeFile(dir / "out"));
}

TEST(ChildProcess, AReaderThatWentAwayCostsEpipeOnly) {
  // SIGPIPE keeps its default action here: a raised one would end the test.
  ChildProcess child("exec 0<&-; exit 0", ChildProcess::kPipeInput);
  const std::string data(1 << 20, 'x');
  errno = 0;
  EXPECT_FALSE(child.WriteInput(data.data(), data.size()));
  EXPECT_EQ(EPIPE, errno);
  EXPECT_EQ(0, child.Wait());
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace framework
}  // namespace quvex
