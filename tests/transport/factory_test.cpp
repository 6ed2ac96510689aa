// The IPC factory: addresses from address specs, connections from pairs of
// them, refusals that log and return null, and the one runner thread.
#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ipc/transport/qx_inet_socket.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_unix_socket.h"
#include "transport/support/transport_fixtures.h"

namespace quvex {
namespace ipc {
namespace {

using transport_test::Factory;
using transport_test::LogCapture;

TEST(FactoryAddresses, NoAddressTextsGiveNullSilently) {
  LogCapture log;
  // Both the empty spec and "*" mean no address: null comes back and nothing is logged, unlike an
  // unknown prefix.
  EXPECT_EQ(nullptr, Factory()->CreateAddress(""));
  EXPECT_EQ(nullptr, Factory()->CreateAddress("*"));
  EXPECT_TRUE(log.Lines().empty()) << log.Dump();
}

TEST(FactoryAddresses, KindsFollowThePrefix) {
  // "local:" and "unix:" both give a UNIX address; an inet spec reads port, then "@" and the host.
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<QxUnixSocketAddress>(Factory()->CreateAddress("local:/tmp/x")));
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<QxUnixSocketAddress>(Factory()->CreateAddress("unix:/tmp/x")));
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<QxInetSocketAddress>(Factory()->CreateAddress("inet:80@127.0.0.1")));
  // The capture starts after the good specs, so only the lines of the failing spec are seen.
  LogCapture log;
  // An unknown prefix is tried as a UNIX address, then as an inet one, and each failure is logged:
  // five lines, in that order.
  EXPECT_EQ(nullptr, Factory()->CreateAddress("tcp:80"));
  const std::vector<std::string> expected = {
      "ipc DEBUG CreateAddress: creating ipc address by spec=tcp:80 ...",
      "ipc DEBUG UnixSocketAddress::Parse(tcp:80) failed",
      "ipc DEBUG CreateAddress:   this is not an unix address",
      "ipc DEBUG InetSocketAddress::Parse(tcp:80) failed - specifier 'inet:' was not found",
      "ipc DEBUG CreateAddress: this is not an inet address",
  };
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(expected.size(), lines.size()) << log.Dump();
  // find() == 0 checks that each line starts with the expected text, so whatever follows it on the
  // line does not matter.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(0u, lines[i].find(expected[i])) << lines[i];
}

TEST(FactoryConnections, MissingSideGetsAnEmptyAddressOfTheSameFamily) {
  // The missing local side becomes an empty address of the remote's family, shown as "local->*";
  // nothing is opened or listening yet.
  QxIPCPtr connection = Factory()->CreateIpc("", "local:/tmp/x");
  ASSERT_NE(nullptr, std::dynamic_pointer_cast<QxUnixSocket>(connection));
  EXPECT_EQ("connection (fd->invalid, local->*, server->local:/tmp/x)", connection->ToString());
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<QxUnixSocketAddress>(connection->GetLocalAddress()));
  EXPECT_FALSE(connection->IsOpened());
  EXPECT_FALSE(connection->IsListening());

  QxIPCPtr tcp = Factory()->CreateIpc("", "inet:80@127.0.0.1");
  ASSERT_NE(nullptr, std::dynamic_pointer_cast<QxInetSocket>(tcp));
  EXPECT_EQ("connection (fd->invalid, local->*, server->inet:80@127.0.0.1)", tcp->ToString());

  // Both addresses are parsed before the overload that takes address objects is called, and the
  // connection's text then shows both specs.
  QxUnixSocketAddress local("local:/tmp/a");
  QxUnixSocketAddress remote("local:/tmp/b");
  ASSERT_TRUE(local.Parse() && remote.Parse());
  QxIPCPtr from_objects = Factory()->CreateIpc(local, remote);
  ASSERT_NE(nullptr, from_objects);
  EXPECT_EQ("connection (fd->invalid, local->local:/tmp/a, server->local:/tmp/b)", from_objects->ToString());
}

TEST(FactoryConnections, RefusalsLogAndReturnNullWithoutThrowing) {
  // "*" with an unknown remote prefix gets the same message as two empty specs, because neither
  // side yields an address. Mixed families get a message of their own.
  struct Case {
    std::string local;
    std::string remote;
    std::string line;
  } cases[] = {
      {"", "", "ipc ERROR IPC factory: local and remote addresses: the 'not defined' parameter is invalid"},
      {"*", "tcp:1", "ipc ERROR IPC factory: local and remote addresses: the 'not defined' parameter is invalid"},
      {"inet:1@127.0.0.1", "local:/tmp/x",
       "ipc ERROR IPC factory: local and remote address have different protocols families"},
  };
  for (const Case& c : cases) {
    // A capture per case, so a count of 1 means that case's call logged its line exactly once.
    LogCapture log;
    QxIPCPtr connection;
    // These refusals come back as null, not as an exception.
    EXPECT_NO_THROW(connection = Factory()->CreateIpc(c.local, c.remote));
    EXPECT_EQ(nullptr, connection);
    EXPECT_EQ(1, log.Count(c.line)) << log.Dump();
  }
}

TEST(FactoryConnections, UnknownDomainOfAnAddressObjectIsRefused) {
  LogCapture log;
  // A UNIX address object built from a null source, paired with a null remote, is refused as an
  // unknown domain.
  QxIpcAddressPtr local = std::make_shared<QxUnixSocketAddress>(static_cast<const QxIpcAddress*>(nullptr));
  QxIpcAddressPtr remote;
  EXPECT_EQ(nullptr, Factory()->CreateIpc(local, remote));
  EXPECT_TRUE(log.Has("ipc ERROR IPC factory: Unknown address domain")) << log.Dump();
}

// Counts this process's threads named "qx-io-runner" through /proc/self/task. It gives -1 when
// that directory cannot be opened, which fails the before == 0 check.
int RunnerThreads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "qx-io-runner") ++count;
  }
  closedir(tasks);
  return count;
}

// In a fresh process (death-test child): the first use of the factory starts
// exactly one runner thread, later uses none, and SIGPIPE is then ignored.
TEST(FactoryDeathTest, FirstUseStartsExactlyOneRunnerAndIgnoresSigpipe) {
  // The threadsafe style runs the child in a freshly started copy of the test binary, so the
  // singleton has not been made yet in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // SIGPIPE is reset to its default first, so SIG_IGN afterwards can only come from the factory.
  // The verdict leaves only through the exit code, by _Exit, which runs no destructors or exit
  // handlers.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        const int before = RunnerThreads();
        QxIpcFactory* first = patterns::QxSingleton<QxIpcFactory>::Instance();
        QxIpcFactory* second = patterns::QxSingleton<QxIpcFactory>::Instance();
        QxIPCPtr connection = first->CreateIpc("", "local:/tmp/x");
        struct sigaction action;
        sigaction(SIGPIPE, nullptr, &action);
        const bool ok = before == 0 && first == second && RunnerThreads() == 1 && connection &&
                        action.sa_handler == SIG_IGN;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A handler installed before the first use must still be the one in place after it: the factory
// does not replace it with SIG_IGN.
TEST(FactoryDeathTest, AProgramsOwnSigpipeHandlerIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction own = {};
        own.sa_handler = [](int) {};
        sigaction(SIGPIPE, &own, nullptr);
        patterns::QxSingleton<QxIpcFactory>::Instance();
        struct sigaction now;
        sigaction(SIGPIPE, nullptr, &now);
        std::_Exit(now.sa_handler == own.sa_handler ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
