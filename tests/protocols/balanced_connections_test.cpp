// Balanced connections: server entry parsing, weights, fail-over to the other
// servers and the backups, deadlines, and re-initialisation, against stand-in
// scanners.
#include "ipc/protocols/balanced_connections.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/protocols/scan_proto.h"
#include "protocols/support/connections.h"
#include "protocols/support/scan_test_support.h"
#include "protocols/support/standin_process.h"

namespace quvex {
namespace ipc {
namespace {

using base::QxTimeout;
using test_support::HasLine;
using test_support::kSystemScanOptions;
using test_support::LinesContaining;
using test_support::ScopedEnv;
using test_support::StandinProcess;
using test_support::SyslogCapture;
using test_support::TempDir;
using test_support::TestScanConf;

// Shared connection settings. kGenerous is the default deadline for one Send.
const ConnSettings kSettings(1, 0, 60, false);
const QxTimeout kGenerous(20, QxTimeout::Seconds);

// Scans a small clean body through the set; exceptions pass.
void SendScan(BalancedConnections& set, const std::string& body = "clean",
              const QxTimeout& timeout = kGenerous) {
  // A fresh protocol object per call. Exceptions from Send pass to the caller, and the clean check
  // runs only when Send returned.
  TestScanConf conf;
  ScanProto proto(&conf, kSystemScanOptions);
  proto.SetBody(body.data(), static_cast<int>(body.size()));
  set.Send(proto, timeout);
  EXPECT_TRUE(proto.IsClean());
}

// Turns a std::domain_error into its message, and success into "no error". Other exception types
// still propagate and fail the test.
std::string SendError(BalancedConnections& set, const std::string& body = "clean",
                      const QxTimeout& timeout = kGenerous) {
  try {
    SendScan(set, body, timeout);
  } catch (const std::domain_error& error) {
    return error.what();
  }
  return "no error";
}

TEST(BalancedParse, ServerEntriesTable) {
  struct Case {
    std::vector<std::string> specs;
    std::vector<BalancedConnections::Server> servers;
    std::vector<std::string> backups;
    uint32_t sum;
  };
  // An entry without a weight counts as 1. Weight 0 makes a backup, which is left out of the sum.
  // Blank and all-space entries are dropped, and trailing spaces after a bare address are
  // accepted. A repeated entry is kept twice and counted twice (2 + 2 = 4), and backups keep their
  // listed order.
  const std::vector<Case> cases = {
      {{"local:/a"}, {{"local:/a", 1}}, {}, 1},
      {{"local:/a 0"}, {}, {"local:/a"}, 0},
      {{"local:/a 100", "inet:1@h 3"}, {{"local:/a", 100}, {"inet:1@h", 3}}, {}, 103},
      {{"", "   ", "local:/a   "}, {{"local:/a", 1}}, {}, 1},
      {{"pid:/p 2", "local:/b 0", "local:/c 0", "pid:/p 2"},
       {{"pid:/p", 2}, {"pid:/p", 2}}, {"local:/b", "local:/c"}, 4},
  };
  for (const Case& c : cases) {
    const auto parsed = BalancedConnections::ParseServers(c.specs);
    EXPECT_EQ(c.servers, parsed.servers);
    EXPECT_EQ(c.backups, parsed.backups);
    EXPECT_EQ(c.sum, parsed.balanceSum);
  }
  struct Bad {
    std::string spec;
    std::string message;
  };
  // Weights must lie in 0..100. Anything after the address other than one bare number is a syntax
  // error, including a single trailing space after the number. Each message quotes the whole
  // entry.
  const std::vector<Bad> bad = {
      {"local:/a 101", "invalid balanced value in local:/a 101 must be in [0..100] range"},
      {"local:/a -1", "invalid balanced value in local:/a -1 must be in [0..100] range"},
      {"local:/a 5 ", "invalid syntax in address 'local:/a 5 '"},
      {"local:/a x", "invalid syntax in address 'local:/a x'"},
      {"local:/a 5 6", "invalid syntax in address 'local:/a 5 6'"},
      {"local:/a 5x", "invalid syntax in address 'local:/a 5x'"},
  };
  for (const Bad& b : bad) {
    try {
      // A valid entry comes first, to show that one bad entry fails the whole list.
      BalancedConnections::ParseServers({"local:/ok", b.spec});
      ADD_FAILURE() << b.spec;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(b.message, error.what());
    }
  }
}

// NormalizeBalances divides the weights by their common divisor and returns the table length. For
// {10, 20, 30} the weights become {1, 2, 3} and the length is 6. A single server keeps its weight
// ({7}) but gets a one-slot table.
TEST(BalancedParse, WeightsBecomeAnIndexTable) {
  struct Case {
    std::vector<uint32_t> balances;
    std::vector<uint32_t> normalised;
    std::vector<uint32_t> table;
  };
  // BuildIndexTable interleaves the servers rather than putting them in runs. {5, 3} gives 0 1 0 1
  // 0 0 1 0, so no server gets more than two slots in a row.
  const std::vector<Case> cases = {
      {{2, 1}, {2, 1}, {0, 1, 0}},
      {{4, 2}, {2, 1}, {0, 1, 0}},
      {{3, 1, 1}, {3, 1, 1}, {0, 1, 2, 0, 0}},
      {{5, 3}, {5, 3}, {0, 1, 0, 1, 0, 0, 1, 0}},
      {{7}, {7}, {0}},
      {{10, 20, 30}, {1, 2, 3}, {0, 1, 2, 2, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<BalancedConnections::Server> servers;
    uint32_t sum = 0;
    for (uint32_t balance : c.balances) {
      servers.push_back({"local:/s" + std::to_string(servers.size()), balance});
      sum += balance;
    }
    const uint32_t length = BalancedConnections::NormalizeBalances(servers, sum);
    std::vector<uint32_t> normalised;
    for (const auto& server : servers) normalised.push_back(server.balance);
    EXPECT_EQ(c.normalised, normalised);
    EXPECT_EQ(c.table, BalancedConnections::BuildIndexTable(servers, length));
  }
}

TEST(BalancedParse, AcquireTimeoutComesFromTheEnvironment) {
  struct Case {
    const char* value;
    int seconds;
  };
  // Unset gives 10 s and an unparsable value gives 0 s. Leading spaces, a plus sign and trailing
  // text after the digits are tolerated ("  +7s" gives 7 s). A negative value means wait forever,
  // shown here as -1.
  for (const Case& c : std::vector<Case>{{nullptr, 10}, {"25", 25}, {"word", 0}, {"  +7s", 7}, {"-3", -1}}) {
    ScopedEnv env("QX_CONNECT_TIMEOUT", c.value);
    const QxTimeout timeout = BalancedConnections::AcquireTimeout();
    if (c.seconds < 0) {
      EXPECT_TRUE(timeout.IsInfinite()) << c.value;
    } else {
      EXPECT_EQ(c.seconds, timeout.AsUnit(QxTimeout::Seconds)) << (c.value ? c.value : "unset");
    }
  }
}

// Each test's attempts on a stopped scanner wait at most one second for a connection. m_dir
// receives pid files and statistics files.
class BalancedTest : public ::testing::Test {
 protected:
  // Failed attempts wait for a connection at most this long.
  BalancedTest() : m_env("QX_CONNECT_TIMEOUT", "1") {}

  static std::string Spec(const StandinProcess& standin, int balance) {
    return standin.UnixSpec() + " " + std::to_string(balance);
  }

  ScopedEnv m_env;
  TempDir m_dir;
};

// Without an Init the set has no server or backup, so Send throws the same error as when every
// server is down.
TEST_F(BalancedTest, SendBeforeInitFails) {
  BalancedConnections set("quvexd");
  EXPECT_EQ("Can`t transfer request to any quvexd server", SendError(set));
}

// Weights 2:1 give the table 0 1 0. A counter walks it across sends, so six sends go a b a, a b a.
TEST_F(BalancedTest, WeightsTwoToOneDistributeInTableOrder) {
  StandinProcess a, b;
  BalancedConnections set("quvexd");
  set.Init({Spec(a, 2), Spec(b, 1)}, kSettings);
  std::string order;
  for (int i = 0; i < 6; ++i) {
    const std::size_t before_a = a.Requests().size();
    SendScan(set);
    order += a.Requests().size() > before_a ? 'a' : 'b';
  }
  EXPECT_EQ("abaaba", order);
  EXPECT_EQ(4u, a.Requests().size());
  EXPECT_EQ(2u, b.Requests().size());
}

// With a stopped, every pick of a fails over to b, and the failure is logged.
TEST_F(BalancedTest, FailsOverToTheOtherServerThenToBackupsInOrder) {
  StandinProcess a, b, backup1, backup2;
  BalancedConnections set("quvexd");
  set.Init({Spec(a, 1), Spec(b, 1), Spec(backup1, 0), Spec(backup2, 0)}, kSettings);
  a.Stop();
  {
    SyslogCapture log;
    for (int i = 0; i < 3; ++i) SendScan(set);
    EXPECT_EQ(3u, b.Requests().size()) << "every request reached the live server";
    EXPECT_TRUE(HasLine(log, "Failed to send request to " + a.UnixSpec() + " server"));
  }
  b.Stop();
  backup1.Stop();
  // With b and backup1 also down, one send tries a and b once each. It then tries the backups in
  // listed order, and backup2 answers.
  SyslogCapture log;
  SendScan(set);
  EXPECT_EQ(1u, backup2.Requests().size());
  EXPECT_EQ(1u, LinesContaining(log, "Failed to send request to " + a.UnixSpec() + " server").size());
  EXPECT_EQ(1u, LinesContaining(log, "Failed to send request to " + b.UnixSpec() + " server").size());
  EXPECT_TRUE(HasLine(log, "Success send request to backup server"));

  backup2.Stop();
  // When the last backup is also down, Send fails with the generic error.
  EXPECT_EQ("Can`t transfer request to any quvexd server", SendError(set));
}

// A server that breaks off in the middle of its reply fails the attempt, and the
// same protocol object then runs on the next server: what the broken reply had
// delivered must not stay in the results (it would reach the infection records
// and the notification mails as viruses nobody found).
TEST_F(BalancedTest, AFailedAttemptLeavesNothingInTheResults) {
  StandinProcess::Config broken;
  // Result code, then a virus list of one name (17 bytes), then the peer goes.
  broken.rules = {"@FAILOVER@ code=0x20 virus=FromA short=FromA,K close_after=17"};
  StandinProcess::Config sound;
  sound.rules = {"@FAILOVER@ code=0x20 virus=FromB short=FromB,S"};
  StandinProcess a(broken), b(sound);
  BalancedConnections set("quvexd");
  set.Init({Spec(a, 1), Spec(b, 1)}, kSettings);  // table 0 1: a is tried first
  TestScanConf conf;
  ScanProto proto(&conf, kSystemScanOptions);
  const std::string body = "@FAILOVER@";
  proto.SetBody(body.data(), static_cast<int>(body.size()));
  // Send succeeds through b. Every result checked below must come from b's reply alone, with
  // nothing left from a's broken one.
  set.Send(proto, kGenerous);
  EXPECT_EQ(1u, a.Requests().size());
  EXPECT_EQ(1u, b.Requests().size());
  EXPECT_EQ(0x20, proto.GetResultCode());
  EXPECT_EQ((std::vector<std::string>{"FromB"}), proto.GetViruses());
  ASSERT_EQ(1u, proto.GetShortViruses().size());
  EXPECT_EQ("FromB", proto.GetShortViruses()[0].first);
  ASSERT_EQ(1u, proto.GetInfections().size());
  EXPECT_EQ(mobex::kIT_Suspicious, proto.GetInfections()[0].kind);
  EXPECT_FALSE(proto.GetWasCured());
}

// A scanner that closes its connection in the middle of a reply: the log says
// so, not the text of an unrelated errno.
TEST_F(BalancedTest, APeerClosingMidReplyIsLoggedAsSuch) {
  StandinProcess::Config broken;
  // close_after=17 cuts a's reply short, as in the previous test.
  broken.rules = {"@CUT@ code=0x20 virus=Cut short=Cut,K close_after=17"};
  StandinProcess a(broken), b;
  BalancedConnections set("quvexd");
  set.Init({Spec(a, 1), Spec(b, 1)}, kSettings);  // table 0 1: a is tried first
  SyslogCapture log;
  TestScanConf conf;
  ScanProto proto(&conf, kSystemScanOptions);
  const std::string body = "@CUT@";
  proto.SetBody(body.data(), static_cast<int>(body.size()));
  // a fails mid-reply, b answers, and the log must name the closed connection.
  set.Send(proto, kGenerous);
  EXPECT_TRUE(HasLine(log, "QxSocket::Receive: the peer closed the connection"));
  EXPECT_FALSE(HasLine(log, "No such file or directory"));
}

// With no balanced server, each send goes to the first backup while it answers. The second backup
// is never used.
TEST_F(BalancedTest, OnlyBackupsAreTriedInTheirOrder) {
  StandinProcess first, second;
  BalancedConnections set("quvexd");
  set.Init({Spec(first, 0), Spec(second, 0)}, kSettings);
  SendScan(set);
  SendScan(set);
  EXPECT_EQ(2u, first.Requests().size());
  EXPECT_EQ(0u, second.Requests().size());
}

TEST_F(BalancedTest, APassedDeadlineEndsTheSendWithoutTryingBackups) {
  StandinProcess::Config slow;
  slow.rules = {"@SLOW@ delay_ms=4000"};
  StandinProcess server(slow), backup;
  BalancedConnections set("quvexd");
  set.Init({Spec(server, 1), Spec(backup, 0)}, kSettings);
  const auto start = std::chrono::steady_clock::now();
  // The server holds its reply for 4 s against a 1 s deadline. Send must end with the timeout
  // error and return before the reply would arrive. The backup is never contacted.
  const std::string error = SendError(set, "@SLOW@", QxTimeout(1, QxTimeout::Seconds));
  EXPECT_EQ(0u, error.find("can`t try to send request to next server: timeout at ")) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(0u, backup.Requests().size());
}

// An Init where nothing opens throws and also drops the earlier working server. Later sends
// therefore fail as if Init had never run.
TEST_F(BalancedTest, NothingOpenableFailsInitAndEmptiesTheSet) {
  StandinProcess live;
  BalancedConnections set("quvexd");
  set.Init({Spec(live, 1)}, kSettings);
  SyslogCapture log;
  try {
    set.Init({"bogus:nowhere 1", "alsobogus 0"}, kSettings);
    FAIL();
  } catch (const std::domain_error& error) {
    EXPECT_STREQ("can`t open any address for quvexd", error.what());
  }
  // Failed opens are logged per entry, with backups logged separately.
  EXPECT_TRUE(HasLine(log, "Can`t open connection with bogus:nowhere: "));
  EXPECT_TRUE(HasLine(log, "Can`t open backup connection with alsobogus: "));
  EXPECT_EQ("Can`t transfer request to any quvexd server", SendError(set));
}

TEST_F(BalancedTest, ABadServerEntryLeavesTheSetAsItWas) {
  StandinProcess live;
  BalancedConnections set("quvexd");
  set.Init({Spec(live, 1)}, kSettings);
  // A weight of 101 is refused while parsing, before the set changes, so the earlier server keeps
  // serving.
  EXPECT_THROW(set.Init({Spec(live, 101)}, kSettings), std::invalid_argument);
  SendScan(set);
  EXPECT_EQ(1u, live.Requests().size());
}

TEST_F(BalancedTest, ReinitKeepsUnchangedServersAndRebuildsChangedOnes) {
  StandinProcess a, b;
  BalancedConnections set("quvexd");
  set.Init({Spec(a, 2), Spec(b, 1)}, kSettings);
  SendScan(set);  // counter 1: the next pick is b
  {
    SyslogCapture log;
    // An identical Init keeps the set and its counter, so the next pick is still b.
    set.Init({Spec(a, 2), Spec(b, 1)}, kSettings);
    EXPECT_TRUE(HasLine(log, "Servers info not changed"));
    EXPECT_FALSE(HasLine(log, "New servers info: "));
  }
  SendScan(set);
  EXPECT_EQ(1u, b.Requests().size()) << "the counter survived the unchanged reload";

  {
    // Balances with a common divisor are stored divided, so they never compare
    // equal to the configuration: every Init rebuilds.
    SyslogCapture log;
    // 4:2 is stored as 2:1, so both Inits log a reinit. The logged table shows the divided weights
    // and indexes 0 1 0.
    set.Init({Spec(a, 4), Spec(b, 2)}, kSettings);
    set.Init({Spec(a, 4), Spec(b, 2)}, kSettings);
    EXPECT_EQ(2u, LinesContaining(log, "New servers info: " + Spec(a, 4) + ", " + Spec(b, 2) +
                                           "; make reinit").size());
    EXPECT_TRUE(HasLine(log, "Balanced servers: " + a.UnixSpec() + " 2; " + b.UnixSpec() +
                                 " 1;  backup:  indexes: 0 1 0 "));
  }

  // After reloading with only b, a receives nothing more.
  set.Init({Spec(b, 1)}, kSettings);
  const std::size_t before = a.Requests().size();
  SendScan(set);
  SendScan(set);
  EXPECT_EQ(before, a.Requests().size()) << "a left the set";
}

TEST_F(BalancedTest, AnUnchangedReinitKeepsServerSessionsAndRecreatesBackups) {
  StandinProcess server, backup;
  BalancedConnections set("quvexd");
  const std::vector<std::string> specs = {Spec(server, 1), Spec(backup, 0)};
  set.Init(specs, kSettings);
  BalancedConnections only_backup("backups");
  only_backup.Init({Spec(backup, 0)}, kSettings);
  SendScan(set);
  SendScan(only_backup);
  // An identical Init keeps the balanced server's connection. Backups get a new connection on each
  // Init, even in a set made only of backups.
  set.Init(specs, kSettings);
  only_backup.Init({Spec(backup, 0)}, kSettings);
  SendScan(set);
  SendScan(only_backup);
  const auto to_server = server.Requests();
  const auto to_backup = backup.Requests();
  ASSERT_EQ(2u, to_server.size());
  ASSERT_EQ(2u, to_backup.size());
  EXPECT_EQ(to_server[0].connection, to_server[1].connection) << "the server kept its session";
  EXPECT_NE(to_backup[0].connection, to_backup[1].connection) << "the backup got a new session";
}

// A server named by its pid file keeps its session across a reload, but
// the addresses are those the file lists now: a scanner that came back on
// another socket is reached after the reload, not only after a restart.
TEST_F(BalancedTest, AReloadReadsThePidFilesOfUnchangedServersAgain) {
  StandinProcess before, after;
  const std::string pid_file = m_dir / "quvexd.pid";
  const auto list = [&pid_file](const StandinProcess& standin) {
    std::ofstream(pid_file, std::ios::trunc) << "1\n" << standin.SocketPath() << "\n";
  };
  list(before);
  const std::vector<std::string> specs = {"pid:" + pid_file + " 1"};
  BalancedConnections set("quvexd");
  set.Init(specs, kSettings);
  SendScan(set);
  before.Stop();
  list(after);
  {
    SyslogCapture log;
    // The spec text is unchanged, so the set counts as unchanged. The session to the server is
    // kept, yet the next send reaches the new socket.
    set.Init(specs, kSettings);
    EXPECT_TRUE(HasLine(log, "Servers info not changed"));
  }
  EXPECT_EQ("no error", SendError(set));
  EXPECT_EQ(1u, before.Requests().size());
  EXPECT_EQ(1u, after.Requests().size());

  // A file that lists nothing at a reload (its scanner restarting) takes no
  // address away.
  std::ofstream(pid_file, std::ios::trunc) << "1\n";
  set.Init(specs, kSettings);
  EXPECT_EQ("no error", SendError(set));
  EXPECT_EQ(2u, after.Requests().size());
}

// An entry that cannot be opened is logged at Init and left out of the index table. All three
// sends reach a, whatever the weight 3 would have given.
TEST_F(BalancedTest, AServerThatCannotBeOpenedIsDroppedFromTheTable) {
  StandinProcess a;
  BalancedConnections set("quvexd");
  SyslogCapture log;
  set.Init({"bogus:x 3", Spec(a, 1)}, kSettings);
  EXPECT_TRUE(HasLine(log, "Can`t open connection with bogus:x: "));
  for (int i = 0; i < 3; ++i) SendScan(set);
  EXPECT_EQ(3u, a.Requests().size());
}

TEST_F(BalancedTest, AppendStatisticsWritesOneFilePerSession) {
  StandinProcess a, backup;
  BalancedConnections set("quvexd");
  // These settings differ from kSettings only in the last argument, the one this test depends on.
  set.Init({Spec(a, 1), Spec(backup, 0)}, ConnSettings(1, 0, 60, true));
  SendScan(set);
  SyslogCapture log;
  set.AppendStatistics(m_dir.Path());
  // File names follow the set's name, the session's role and its index.
  const std::string server_file = m_dir / "quvexd_client_server_session0.txt";
  const std::string backup_file = m_dir / "quvexd_client_backup_session0.txt";
  EXPECT_TRUE(std::ifstream(server_file).good());
  EXPECT_TRUE(std::ifstream(backup_file).good());
  EXPECT_TRUE(HasLine(log, "Success append session " + a.UnixSpec() + " statistics to " + server_file));
  EXPECT_TRUE(HasLine(log, "Success append backup session statistics to " + backup_file));
}

// One of two servers dies in the middle of a burst. The acquire timeout here
// outlasts every request's own time, so a request that waited for the dead
// server's connect would fail: each must move on to the live server at once.
// The dead server stays in the table, and later requests still try it.
TEST_F(BalancedTest, AServerKilledMidBurstCostsNoRequest) {
  ScopedEnv long_acquire("QX_CONNECT_TIMEOUT", "60");
  StandinProcess a, b;
  BalancedConnections set("quvexd");
  // Weights 2:1, so a is picked twice as often as b until it is killed.
  set.Init({Spec(a, 2), Spec(b, 1)}, ConnSettings(2, 0, 60, false));
  constexpr int kThreads = 4;
  constexpr int kScansPerThread = 100;
  std::atomic<int> done(0);
  std::atomic<int> failed(0);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      // Every thread stops early after any failure, so one failure does not run the whole burst.
      for (int i = 0; i < kScansPerThread && failed.load() == 0; ++i) {
        if (SendError(set, "clean", QxTimeout(5, QxTimeout::Seconds)) != "no error") ++failed;
        ++done;
      }
    });
  }
  // a is killed only once a quarter of all scans have finished, or at once if one has already
  // failed.
  while (done.load() < kThreads * kScansPerThread / 4 && failed.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  a.Kill();
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(0, failed.load());
  // At least, not exactly: requests a took in just before dying were sent again to b.
  EXPECT_GE(a.Requests().size() + b.Requests().size(), std::size_t(kThreads * kScansPerThread));

  SyslogCapture log;
  // a is still in the table, so later sends still try it and log the failure.
  for (int i = 0; i < 3; ++i) SendScan(set);
  EXPECT_TRUE(HasLine(log, "Failed to send request to " + a.UnixSpec() + " server"));
}

TEST_F(BalancedTest, PidFileAndTcpAddressesWork) {
  StandinProcess a;
  BalancedConnections set("quvexd");
  set.Init({a.PidSpec() + " 1", a.TcpSpec() + " 1"}, kSettings);
  for (int i = 0; i < 4; ++i) SendScan(set);
  EXPECT_EQ(4u, a.Requests().size());
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
