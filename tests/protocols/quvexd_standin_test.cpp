// The stand-in scanner itself, seen through plain sockets: it must answer only
// what a request asks for, keep many requests in order on one connection, and
// publish its addresses in its pid file.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "protocols/support/scan_test_support.h"
#include "protocols/support/standin_process.h"

namespace quvex {
namespace {

using test_support::BigEndian32;
using test_support::LengthPrefixed;
using test_support::ReadFile;
using test_support::StandinProcess;

class RawClient {
 public:
  explicit RawClient(const std::string& path) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(m_fd); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return m_connected; }
  void Write(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  // Exactly n bytes, or fewer when the peer stops sending for 10 seconds.
  std::string Read(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd watched{m_fd, POLLIN, 0};
      if (::poll(&watched, 1, 10000) <= 0) break;
      char buffer[4096];
      const ssize_t got = ::recv(m_fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when nothing more arrives within the wait.
  bool Quiet(int milliseconds) {
    pollfd watched{m_fd, POLLIN, 0};
    return ::poll(&watched, 1, milliseconds) == 0;
  }

 private:
  int m_fd;
  bool m_connected = false;
};

std::string Request(uint32_t flags, const std::string& name, const std::string& contents) {
  return BigEndian32(1) + BigEndian32(flags) + BigEndian32(0) + LengthPrefixed(name) + LengthPrefixed(contents);
}

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

TEST(QuvexdStandin, AnswersOnlyThePartsAskedFor) {
  StandinProcess standin;
  RawClient client(standin.SocketPath());
  ASSERT_TRUE(client.connected());
  client.Write(Request(0x80000000u, "", kEicar));  // no optional part asked
  EXPECT_EQ(BigEndian32(0x20), client.Read(4));
  EXPECT_TRUE(client.Quiet(200)) << "nothing beyond the result code";

  client.Write(Request(0x80000001u, "", "clean"));  // virus list only
  EXPECT_EQ(BigEndian32(0x100000) + BigEndian32(0), client.Read(8));
  EXPECT_TRUE(client.Quiet(200));
}

TEST(QuvexdStandin, ServesRequestsInOrderOnOneConnection) {
  StandinProcess standin;
  RawClient client(standin.SocketPath());
  ASSERT_TRUE(client.connected());
  // Both requests leave before any reply is read.
  client.Write(Request(0x80000040u, "", "a" + kEicar + "b") + Request(0x80000000u, "", "clean"));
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
  ASSERT_TRUE(client.connected());
  client.Write(Request(0x80000040u, path, ""));  // cure asked, but only the name was sent
  EXPECT_EQ(BigEndian32(0x20), client.Read(4));
  client.Write(Request(0x80000000u, standin.Dir() / "missing", ""));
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

}  // namespace
}  // namespace quvex
