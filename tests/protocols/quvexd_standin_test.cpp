// The stand-in scanner itself, seen through plain sockets: it must answer only
// what a request asks for, keep many requests in order on one connection, and
// publish its addresses in its pid file.
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "protocols/support/agent_wire_peers.h"
#include "protocols/support/scan_test_support.h"
#include "protocols/support/standin_process.h"

namespace quvex {
namespace {

using test_support::BigEndian32;
using test_support::LengthPrefixed;
using test_support::RawClient;
using test_support::ReadFile;
using test_support::StandinProcess;
using test_support::TempDir;

std::string Request(uint32_t flags, const std::string& name, const std::string& contents) {
  return BigEndian32(1) + BigEndian32(flags) + BigEndian32(0) + LengthPrefixed(name) + LengthPrefixed(contents);
}

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

TEST(QuvexdStandin, AnswersOnlyThePartsAskedFor) {
  StandinProcess standin;
  RawClient client(standin.SocketPath());
  ASSERT_TRUE(client.Connected());
  client.Send(Request(0x80000000u, "", kEicar));  // no optional part asked
  EXPECT_EQ(BigEndian32(0x20), client.Read(4));
  EXPECT_TRUE(client.Quiet(200)) << "nothing beyond the result code";

  client.Send(Request(0x80000001u, "", "clean"));  // virus list only
  EXPECT_EQ(BigEndian32(0x100000) + BigEndian32(0), client.Read(8));
  EXPECT_TRUE(client.Quiet(200));
}

TEST(QuvexdStandin, ServesRequestsInOrderOnOneConnection) {
  StandinProcess standin;
  RawClient client(standin.SocketPath());
  ASSERT_TRUE(client.Connected());
  // Both requests leave before any reply is read.
  client.Send(Request(0x80000040u, "", "a" + kEicar + "b") + Request(0x80000000u, "", "clean"));
  EXPECT_EQ(BigEndian32(0x120) + LengthPrefixed("ab"), client.Read(10)) << "cure removes the test string";
  EXPECT_EQ(BigEndian32(0x100000), client.Read(4));
  const auto requests = standin.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(Request(0x80000000u, "", "clean"), requests[1].bytes);
}

TEST(QuvexdStandin, ReadsTheFileOfANameOnlyRequest) {
  StandinProcess standin;
  const std::string path = standin.Dir() / "infected";
  test_support::WriteFile(path, kEicar);
  RawClient client(standin.SocketPath());
  ASSERT_TRUE(client.Connected());
  client.Send(Request(0x80000040u, path, ""));  // cure asked, but only the name was sent
  EXPECT_EQ(BigEndian32(0x20), client.Read(4));
  client.Send(Request(0x80000000u, standin.Dir() / "missing", ""));
  EXPECT_EQ(BigEndian32(0x1), client.Read(4)) << "an unreadable file is a read error";
}

TEST(QuvexdStandin, PidFileListsItsAddresses) {
  StandinProcess standin;
  const std::string text = ReadFile(standin.PidPath());
  const std::string expected_tail =
      "\n" + standin.SocketPath() + "\n127.0.0.1:" + std::to_string(standin.TcpPort()) + "\n";
  ASSERT_GT(text.size(), expected_tail.size());
  EXPECT_EQ(expected_tail, text.substr(text.size() - expected_tail.size()));
  EXPECT_GT(std::stoi(text), 0) << "the pid comes first";
}

// User and system CPU time of a process so far, in seconds.
double ProcessCpuSeconds(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skipped;
  for (int field = 3; field <= 13; ++field) fields >> skipped;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The benchmarks' scanning engine: a rule's cpu_us is processor time the
// stand-in really spends (not a sleep), before a reply that stays clean.
TEST(QuvexdStandin, ACpuRuleSpendsThatProcessorTimeOnTheScan) {
  StandinProcess::Config config;
  config.rules = {"COSTLY cpu_us=200000"};
  StandinProcess standin(config);
  const int pid = std::stoi(ReadFile(standin.PidPath()));
  RawClient client(standin.SocketPath());
  ASSERT_TRUE(client.Connected());
  const double before = ProcessCpuSeconds(pid);
  client.Send(Request(0x80000000u, "", "a COSTLY file"));
  EXPECT_EQ(BigEndian32(0x100000), client.Read(4));
  EXPECT_GE(ProcessCpuSeconds(pid) - before, 0.18) << "in clock ticks, so a tick of slack";

  config.rules = {"COSTLY cpu_us=-1"};
  EXPECT_THROW(StandinProcess refused(config), std::runtime_error) << "a negative time is refused";
}

// A pid file line holding ':' is read as host:port: such a socket path is
// refused at the start when a pid file is asked for, and served otherwise.
TEST(QuvexdStandin, ASocketPathWithAColonCannotGoIntoThePidFile) {
  TempDir dir;
  const std::string socket = dir / "a:b";
  const std::string pid_file = dir / "quvexd.pid";
  test_support::ChildProcess refused;
  ASSERT_EQ(0, refused.Start({test_support::StandinBinary(), "--unix", socket, "--pid-file", pid_file}));
  std::string line;
  EXPECT_FALSE(refused.ReadLine(line)) << line;
  EXPECT_EQ(2, refused.Stop());
  EXPECT_NE(0, ::access(pid_file.c_str(), F_OK));
  EXPECT_NE(0, ::access(socket.c_str(), F_OK));

  test_support::ChildProcess served;
  ASSERT_EQ(0, served.Start({test_support::StandinBinary(), "--unix", socket}));
  ASSERT_TRUE(served.ReadLine(line));
  EXPECT_EQ("ready", line);
  EXPECT_EQ(0, served.Stop());
}

}  // namespace
}  // namespace quvex
