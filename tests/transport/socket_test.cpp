// Stream sockets over real UNIX-domain and TCP sockets: connect, the texts of
// failed transfers, send-file ranges, accept, and the peer check.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/interprocess/exceptions.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "base/support/time_zone_lock.h"
#include "ipc/transport/qx_inet_socket.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_socket.h"
#include "ipc/transport/qx_unix_socket.h"
#include "transport/support/transport_fixtures.h"

namespace quvex {
namespace ipc {
namespace {

using base::QxSystemError;
using base::QxTimedOut;
using transport_test::AcceptOne;
using transport_test::BindTcpLoopback;
using transport_test::Factory;
using transport_test::Fd;
using transport_test::ListenTcp;
using transport_test::ListenUnix;
using transport_test::LogCapture;
using transport_test::Stopwatch;
using transport_test::TempDir;

const QxTimeout kLong(10, QxTimeout::Seconds);

// A client connection made by the factory and connected to a raw listener,
// with the raw peer end.
struct UnixPair {
  TempDir dir;
  std::string path = dir / "s";
  Fd listener = ListenUnix(path);
  QxIPCPtr client;
  Fd peer;

  UnixPair() {
    client = Factory()->CreateIpc("", "local:" + path);
    client->Connect(kLong);
    peer = AcceptOne(listener.Get());
  }
};

std::string ReadAll(int fd) {
  std::string data;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) data.append(buffer, n);
  return data;
}

// Connects to a UNIX server that another thread is setting up: its socket
// file exists from the bind on, and the listen follows a moment later.
QxIPCPtr ConnectOnceListening(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (::access(path.c_str(), F_OK) == 0) {
      QxIPCPtr client = Factory()->CreateIpc("", "local:" + path);
      try {
        client->Connect(kLong);
        return client;
      } catch (const QxSystemError& e) {
        if (e.GetErrno() != ECONNREFUSED) return nullptr;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return nullptr;
}

TEST(SocketConnect, UnixClientShowsItsUnboundLocalNameAfterConnect) {
  TempDir dir;
  const std::string path = dir / "agent";
  Fd listener = ListenUnix(path);
  QxIPCPtr client = Factory()->CreateIpc("", "local:" + path);
  ASSERT_NE(nullptr, client);
  EXPECT_EQ("connection (fd->invalid, local->*, server->local:" + path + ")", client->ToString());
  ASSERT_TRUE(client->Connect(kLong));
  EXPECT_TRUE(client->IsOpened());
  EXPECT_TRUE(client->IsClientSide());
  EXPECT_EQ("connection (fd->" + std::to_string(client->GetHandle()) + ", local->local:, server->local:" + path + ")",
            client->ToString());
}

TEST(SocketConnect, TcpClientShowsItsNumericLocalAddress) {
  struct Case {
    int family;
    const char* host;
    const char* shown;
  } cases[] = {{AF_INET, "127.0.0.1", "inet:127.0.0.1:"}, {AF_INET6, "::1", "inet:[::1]:"}};
  for (const Case& c : cases) {
    int port = 0;
    Fd listener = ListenTcp(c.family, port);
    if (listener.Get() < 0) {
      std::cout << "skipping family " << c.family << ": no loopback here\n";
      continue;
    }
    const std::string spec = "inet:" + std::to_string(port) + "@" + c.host;
    QxIPCPtr client = Factory()->CreateIpc("", spec);
    if (client == nullptr && c.family == AF_INET6) {
      std::cout << "skipping IPv6: the resolver gives no IPv6 address\n";
      continue;
    }
    ASSERT_NE(nullptr, client) << spec;
    EXPECT_EQ("connection (fd->invalid, local->*, server->" + spec + ")", client->ToString());
    ASSERT_TRUE(client->Connect(kLong)) << spec;
    Fd peer = AcceptOne(listener.Get());
    ASSERT_GE(peer.Get(), 0);
    const std::string prefix = "connection (fd->" + std::to_string(client->GetHandle()) + ", local->" + c.shown;
    EXPECT_EQ(0u, client->ToString().find(prefix)) << client->ToString();
    EXPECT_NE(std::string::npos, client->ToString().find(", server->" + spec + ")")) << client->ToString();
    // Bytes pass both ways.
    client->Send(boost::asio::buffer("ping", 4), kLong);
    char got[4];
    ASSERT_EQ(4, ::read(peer.Get(), got, 4));
    EXPECT_EQ(0, std::memcmp(got, "ping", 4));
  }
}

TEST(SocketConnect, WithoutRemoteAddressThrowsBeforeCreating) {
  std::shared_ptr<QxUnixSocket> socket = std::make_shared<QxUnixSocket>(Factory()->GetRunner());
  try {
    socket->Connect(kLong);
    FAIL() << "no exception";
  } catch (const QxIpcError& e) {
    EXPECT_STREQ("Socket::Connectconnection (fd->invalid)cannot get remote address", e.what());
  }
  EXPECT_EQ(-1, socket->GetHandle());
}

// The range of local ports the system gives to connects.
std::pair<int, int> LocalPortRange() {
  std::pair<int, int> range(32768, 60999);
  if (std::FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(file, "%d %d", &range.first, &range.second) != 2) range = {32768, 60999};
    std::fclose(file);
  }
  return range;
}

// A loopback port where nobody listens, which the connects to it are sure to
// be given as their own within one round of the range. The system gives a
// connect the first free port of the low end's parity from a point that moves
// on by two to sixteen ports at each connect, and skips the ports bound
// already; so the eight ports of that parity below the target are held bound,
// and the point, which cannot leap them, ends on the target at every round.
struct FunnelledPort {
  int port = 0;  // 0 when none was found
  std::vector<Fd> held_below;
};

FunnelledPort FunnelledLoopbackPort() {
  const std::pair<int, int> range = LocalPortRange();
  const int parity = range.first % 2;
  for (int tries = 0; tries < 50; ++tries) {
    int port = 0;
    if (ListenTcp(AF_INET, port).Get() < 0) continue;
    const int target = port % 2 == parity ? port + 2 : port + 1;
    if (target - 16 < range.first || target > range.second) continue;
    FunnelledPort funnel;
    for (int below = target - 16; below < target; below += 2) {
      Fd held = BindTcpLoopback(AF_INET, below);
      if (held.Get() < 0) break;
      funnel.held_below.push_back(std::move(held));
    }
    if (funnel.held_below.size() != 8 || BindTcpLoopback(AF_INET, target).Get() < 0) continue;
    funnel.port = target;
    return funnel;
  }
  return FunnelledPort();
}

// A connect to a local port where nobody listens can meet itself: the system
// may give the connection that very port as its own, and the two ends become
// one, on which every request comes back as its reply. Such a connect fails
// as refused.
TEST(SocketConnect, ATcpConnectThatMeetsItselfIsRefused) {
  const FunnelledPort funnel = FunnelledLoopbackPort();
  ASSERT_NE(0, funnel.port);
  QxIPCPtr client = Factory()->CreateIpc("", "inet:" + std::to_string(funnel.port) + "@127.0.0.1");
  ASSERT_NE(nullptr, client);
  LogCapture log;
  const std::string metItself = "refused: the connection met itself";
  int connected = 0;
  int attempts = 0;
  for (; attempts < 40000 && connected == 0 && !log.Has(metItself); ++attempts) {
    try {
      if (client->Connect(kLong)) ++connected;
    } catch (const QxSystemError& e) {
      ASSERT_EQ(ECONNREFUSED, e.GetErrno()) << e.what();
    }
    client->Close();
  }
  EXPECT_EQ(0, connected);
  EXPECT_TRUE(log.Has(metItself)) << "no connect met itself in " << attempts << " attempts on port " << funnel.port;
}

TEST(SocketConnect, FailuresAreSystemErrorsWithTheirNumbers) {
  TempDir dir;
  transport_test::MakeDeadSocketFile(dir / "dead");
  struct Case {
    std::string spec;
    int err;
  } cases[] = {{"local:" + (dir / "dead"), ECONNREFUSED}, {"local:" + (dir / "missing"), ENOENT}};
  for (const Case& c : cases) {
    QxIPCPtr client = Factory()->CreateIpc("", c.spec);
    try {
      client->Connect(kLong);
      FAIL() << c.spec;
    } catch (const QxSystemError& e) {
      EXPECT_EQ(c.err, e.GetErrno()) << e.what();
      EXPECT_EQ(0u, std::string(e.what()).find("QxSocket::Connect: [" + std::to_string(c.err) + "] ")) << e.what();
    }
    EXPECT_FALSE(client->IsOpened());
  }
}

TEST(SocketConnect, AFullUnixBacklogIsAFailedConnect) {
  TempDir dir;
  const std::string path = dir / "busy";
  Fd listener = ListenUnix(path, 0);
  // Fill the backlog with raw non-blocking clients until the kernel says EAGAIN.
  std::vector<Fd> fillers;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  for (int i = 0; i < 1000; ++i) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) break;
    fillers.push_back(std::move(fd));
  }
  QxIPCPtr client = Factory()->CreateIpc("", "local:" + path);
  try {
    client->Connect(QxTimeout(2, QxTimeout::Seconds));
    FAIL() << "a connect into a full backlog was reported as success";
  } catch (const QxSystemError& e) {
    EXPECT_EQ(EAGAIN, e.GetErrno()) << e.what();
  }
  EXPECT_FALSE(client->IsOpened());
}

TEST(SocketTransfer, SilentPeerTimesOutWithTheTimeoutText) {
  UnixPair pair;
  Stopwatch clock;
  char buffer[8];
  try {
    pair.client->Receive(boost::asio::buffer(buffer), QxTimeout(2, QxTimeout::Seconds));
    FAIL() << "no timeout";
  } catch (const QxTimedOut& e) {
    EXPECT_STREQ("a waiting of QxSocket::Receive: timed out (timeout= 2 s)", e.what());
  }
  EXPECT_GE(clock.Seconds(), 1.9);
  EXPECT_FALSE(pair.client->IsOpened());
}

// A peer that keeps the socket ready (bytes always waiting, room always free)
// must not hold a transfer past its deadline: a timeout that has run out fails
// the transfer even though it would not have to wait.
TEST(SocketTransfer, ATimeoutThatHasRunOutFailsEvenWhenTheSocketIsReady) {
  int port = 0;
  Fd tcp_listener = ListenTcp(AF_INET, port);
  ASSERT_GE(tcp_listener.Get(), 0);
  UnixPair unix_pair;
  QxIPCPtr tcp_client = Factory()->CreateIpc("", "inet:" + std::to_string(port) + "@127.0.0.1");
  ASSERT_TRUE(tcp_client->Connect(kLong));
  Fd tcp_peer = AcceptOne(tcp_listener.Get());
  struct Link {
    const char* name;
    QxIPCPtr client;
    int peer;
  } links[] = {{"unix", unix_pair.client, unix_pair.peer.Get()}, {"tcp", tcp_client, tcp_peer.Get()}};
  const QxTimeout run_out(0, QxTimeout::Milliseconds);
  for (const Link& link : links) {
    SCOPED_TRACE(link.name);
    ASSERT_EQ(4, ::write(link.peer, "data", 4));
    pollfd ready = {link.client->GetHandle(), POLLIN | POLLOUT, 0};
    ASSERT_EQ(1, ::poll(&ready, 1, 10000));
    ASSERT_EQ(POLLIN | POLLOUT, ready.revents & (POLLIN | POLLOUT));
    char buffer[4];
    try {
      link.client->Receive(boost::asio::buffer(buffer), run_out);
      ADD_FAILURE() << "a receive past its deadline succeeded";
    } catch (const QxTimedOut& e) {
      EXPECT_STREQ("a waiting of QxSocket::Receive: timed out (timeout=0 ms)", e.what());
    }
    EXPECT_FALSE(link.client->IsOpened());
    try {
      link.client->Send(boost::asio::buffer("more", 4), run_out);
      ADD_FAILURE() << "a send past its deadline succeeded";
    } catch (const QxTimedOut& e) {
      EXPECT_STREQ("a waiting of QxSocket::Send: timed out (timeout=0 ms)", e.what());
    }
    // Nothing was taken from the stream or put on it.
    link.client->Receive(boost::asio::buffer(buffer), kLong);
    EXPECT_EQ("data", std::string(buffer, 4));
    char stray;
    EXPECT_EQ(-1, ::recv(link.peer, &stray, 1, MSG_DONTWAIT));
  }
}

// A connection made by this side waits for a reply inside its read. A reply
// within the caller's short window, or long after it (then through the
// runner), both arrive, and the connection goes on waiting in its reads: the
// runner's hand-off must not leave the descriptor non-blocking. No send ever
// blocks the caller past its timeout because of that mode.
TEST(SocketTransfer, AClientWaitsForRepliesInItsReadsBeforeAndAfterItsWindow) {
  UnixPair pair;
  const auto blocking = [&pair] { return (::fcntl(pair.client->GetHandle(), F_GETFL) & O_NONBLOCK) == 0; };
  EXPECT_TRUE(blocking());
  for (const int delay_ms : {0, 5, 200, 0}) {
    SCOPED_TRACE(delay_ms);
    pair.client->Send(boost::asio::buffer("rqst", 4), kLong);
    std::thread replier([&pair, delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      char request[4];
      if (::read(pair.peer.Get(), request, sizeof request) == 4) {
        EXPECT_EQ(4, ::write(pair.peer.Get(), "rply", 4));
      }
    });
    char reply[4];
    pair.client->Receive(boost::asio::buffer(reply), kLong);
    replier.join();
    EXPECT_EQ("rply", std::string(reply, 4));
    EXPECT_TRUE(blocking());
  }
  // A peer that reads nothing: the send waits out its timeout and fails.
  const std::string flood(8 << 20, 'x');
  EXPECT_THROW(pair.client->Send(boost::asio::buffer(flood), QxTimeout(300, QxTimeout::Milliseconds)), QxTimedOut);
}

// Every wait on the runner copies the periodical function under a process-wide
// lock. A fork while another thread holds it must not leave the child with
// the lock held for good (its first waited transfer would hang): the fork
// waits for the lock. The function's copy here takes long enough to fork in
// the middle of it.
TEST(SocketFork, AForkDuringAnotherThreadsCopyOfThePeriodicalFunctionLeavesTheChildItsLock) {
  static std::atomic<bool> copying(false);
  struct SlowCopy {
    SlowCopy() = default;
    SlowCopy(const SlowCopy&) {
      copying = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    void operator()() const {}
  };
  SetPeriodicalFunction(SlowCopy());
  copying = false;
  std::thread reader([] { GetPeriodicalFunction(); });
  while (!copying) std::this_thread::yield();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);  // a child that hangs ends by the signal
    GetPeriodicalFunction();
    ::_exit(0);
  }
  reader.join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  SetPeriodicalFunction(asio_sync::periodical_func_t());
}

// A transfer that waits on the runner reads the wall clock without the C
// library's time-zone lock, which any thread of the process may hold (boost's
// clocks take it, syslog does) when another forks: with that lock held for
// good, the child's timed receive still ends at its deadline.
TEST(SocketFork, AChildsTimedWaitOnTheRunnerNeedsNoTimeZoneLock) {
  test_support::TimeZoneLockHolder held;
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);  // a child that hangs ends by the signal
    // syslog converts the time too: the child says nothing.
    base::Log.SetLevel(base::kLogOff);
    base::IpcLog().SetLevel(base::kLogOff);
    try {
      UnixPair pair;
      char byte;
      pair.client->Receive(boost::asio::buffer(&byte, 1), QxTimeout(200, QxTimeout::Milliseconds));
    } catch (const QxTimedOut&) {
      ::_exit(0);
    } catch (...) {
    }
    ::_exit(1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// The end of the stream keeps the error number 2 that callers have always
// been given, with a text that says what happened (not the errno text of 2).
TEST(SocketTransfer, PeerClosingHalfWayGivesErrorNumberTwo) {
  UnixPair pair;
  ASSERT_EQ(4, ::write(pair.peer.Get(), "half", 4));
  pair.peer.Reset();
  char buffer[8];
  try {
    pair.client->Receive(boost::asio::buffer(buffer), kLong);
    FAIL() << "no error";
  } catch (const QxSystemError& e) {
    EXPECT_EQ(2, e.GetErrno());
    EXPECT_STREQ("QxSocket::Receive: the peer closed the connection", e.what());
  }
  EXPECT_FALSE(pair.client->IsOpened());
}

// A reply comes in with one read however many fields are taken from it; the
// rest waits read ahead (the peer may be gone meanwhile), and the end of the
// stream shows only once the bytes read ahead have all been taken. A passed
// deadline takes nothing, read ahead or not.
TEST(SocketTransfer, RepliesAreReadAheadAndTakenFieldByField) {
  UnixPair pair;
  ASSERT_EQ(12, ::write(pair.peer.Get(), "abcdefghijkl", 12));
  pair.peer.Reset();
  char field[4];
  pair.client->Receive(boost::asio::buffer(field), kLong);
  EXPECT_EQ("abcd", std::string(field, 4));
  EXPECT_EQ(8u, pair.client->Buffered());
  EXPECT_THROW(pair.client->Receive(boost::asio::buffer(field), QxTimeout(0, QxTimeout::Milliseconds)),
               QxTimedOut);
  EXPECT_EQ(8u, pair.client->Buffered());
  for (const char* expected : {"efgh", "ijkl"}) {
    pair.client->Receive(boost::asio::buffer(field), kLong);
    EXPECT_EQ(expected, std::string(field, 4));
  }
  EXPECT_EQ(0u, pair.client->Buffered());
  EXPECT_THROW(pair.client->Receive(boost::asio::buffer(field), kLong), QxSystemError);
}

// InputPending tells a quiet connection from one with bytes or an end of
// stream, without waiting and without losing what it reads.
TEST(SocketTransfer, InputPendingSeesBytesAndTheEndOfTheStream) {
  UnixPair pair;
  bool closed = true;
  EXPECT_FALSE(pair.client->InputPending(&closed));
  EXPECT_FALSE(closed);
  ASSERT_EQ(6, ::write(pair.peer.Get(), "stale!", 6));
  pollfd ready = {pair.client->GetHandle(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&ready, 1, 10000));
  EXPECT_TRUE(pair.client->InputPending(&closed));
  EXPECT_FALSE(closed);
  EXPECT_EQ(6u, pair.client->Buffered());
  char bytes[6];
  pair.client->Receive(boost::asio::buffer(bytes), kLong);
  EXPECT_EQ("stale!", std::string(bytes, 6));
  pair.peer.Reset();
  EXPECT_TRUE(pair.client->InputPending(&closed));
  EXPECT_TRUE(closed);
}

// Whoever waits on the descriptor for the next request or reply must not
// sleep while it is already read ahead.
TEST(SocketTransfer, WaitReadableReturnsAtOnceWhileBytesAreReadAhead) {
  UnixPair pair;
  ASSERT_EQ(8, ::write(pair.peer.Get(), "onetwo..", 8));
  char first[3];
  pair.client->Receive(boost::asio::buffer(first), kLong);
  ASSERT_EQ(5u, pair.client->Buffered());
  auto* socket = dynamic_cast<QxSocket*>(pair.client.get());
  ASSERT_NE(nullptr, socket);
  Stopwatch clock;
  socket->WaitReadable(QxTimeout(3, QxTimeout::Seconds));
  EXPECT_LT(clock.Seconds(), 1.0);
}

TEST(SocketTransfer, PeerClosingLaterDuringAWaitGivesErrorNumberTwo) {
  UnixPair pair;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pair.peer.Reset();
  });
  char buffer[8];
  try {
    pair.client->Receive(boost::asio::buffer(buffer), kLong);
    ADD_FAILURE() << "no error";
  } catch (const QxSystemError& e) {
    EXPECT_EQ(2, e.GetErrno()) << e.what();
  }
  closer.join();
}

// A write to a peer that has gone must fail, not end the process, even when
// the program left SIGPIPE at its default action.
TEST(SocketTransfer, ClosedPeerWithDefaultSignalActionsFailsTheSend) {
  UnixPair pair;
  struct sigaction previous;
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, &previous);
  pair.peer.Reset();
  // A small send (caller's thread) and a large one, whose rest is written by
  // the runner after the peer has gone.
  for (std::size_t size : {std::size_t(16), std::size_t(8) << 20}) {
    std::vector<char> data(size, 'x');
    try {
      pair.client->Send(boost::asio::buffer(data), kLong);
      ADD_FAILURE() << "a send to a closed peer succeeded";
    } catch (const QxSystemError& e) {
      EXPECT_TRUE(e.GetErrno() == EPIPE || e.GetErrno() == ECONNRESET) << e.what();
      EXPECT_EQ(0u, std::string(e.what()).find("QxSocket::Send: [")) << e.what();
    }
    EXPECT_FALSE(pair.client->IsOpened());
  }
  UnixPair late;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    late.peer.Reset();
  });
  std::vector<char> data(std::size_t(8) << 20, 'y');
  EXPECT_THROW(late.client->Send(boost::asio::buffer(data), kLong), QxSystemError);
  closer.join();
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(SocketTransfer, LargeBuffersArriveWhole) {
  UnixPair pair;
  std::vector<char> sent(3 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + (i >> 12));
  std::thread echo([&] {
    std::vector<char> buffer(sent.size());
    std::size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n = ::read(pair.peer.Get(), buffer.data() + got, buffer.size() - got);
      if (n <= 0) return;
      got += n;
    }
    std::size_t put = 0;
    while (put < buffer.size()) {
      const ssize_t n = ::write(pair.peer.Get(), buffer.data() + put, buffer.size() - put);
      if (n <= 0) return;
      put += n;
    }
  });
  pair.client->Send(boost::asio::buffer(sent), kLong);
  std::vector<char> received(sent.size());
  pair.client->Receive(boost::asio::buffer(received), kLong);
  echo.join();
  EXPECT_TRUE(sent == received);
  EXPECT_TRUE(pair.client->IsOpened());
  // Zero-length transfers do nothing and succeed.
  pair.client->Send(boost::asio::const_buffer(nullptr, 0), QxTimeout(0, QxTimeout::Seconds));
  pair.client->Receive(boost::asio::mutable_buffer(nullptr, 0), QxTimeout(0, QxTimeout::Seconds));
}

TEST(SocketSendFile, RangesOfA120ByteFile) {
  TempDir dir;
  const std::string path = dir / "file";
  std::string contents;
  for (int i = 0; i < 120; ++i) contents += static_cast<char>('A' + i % 26);
  transport_test::Fd file(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_EQ(120, ::write(file.Get(), contents.data(), contents.size()));
  file.Reset();

  struct Case {
    int offset;
    int length;
    bool result;
    std::string sent;
    const char* line;
  } cases[] = {
      {50, 100, false, "", "ipc ERROR Error in QxSocket::SendFile(), requested start: 50 length: 100 actual_size:120"},
      {20, 100, true, contents.substr(20), nullptr},
      {0, 120, true, contents, nullptr},
      {119, 1, true, contents.substr(119), nullptr},
      {0, 0, true, "", nullptr},
      {120, 0, true, "", nullptr},
      // The end is computed in 64 bits: no wrap-around into a "valid" range.
      {INT_MAX, INT_MAX, false, "", "requested start: 2147483647 length: 2147483647 actual_size:120"},
      {-10, 20, false, "", "requested start: -10 length: 20"},
  };
  for (const Case& c : cases) {
    UnixPair pair;
    LogCapture log;
    EXPECT_EQ(c.result, pair.client->SendFile(path.c_str(), c.offset, c.length, kLong)) << c.offset << "+" << c.length;
    pair.client->Close();
    EXPECT_EQ(c.sent, ReadAll(pair.peer.Get())) << c.offset << "+" << c.length;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Has(c.line)) << log.Dump();
    }
  }
}

TEST(SocketSendFile, MissingAndOversizedFiles) {
  UnixPair pair;
  try {
    pair.client->SendFile((pair.dir / "missing").c_str(), 0, 1, kLong);
    FAIL();
  } catch (const QxSystemError& e) {
    EXPECT_EQ(ENOENT, e.GetErrno());
    EXPECT_EQ(0u, std::string(e.what()).find("QxSocket::SendFile::stat: [2] "));
  }
  const std::string big = pair.dir / "big";
  Fd file(::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  if (::ftruncate(file.Get(), (off_t(1) << 31) + 10) != 0) GTEST_SKIP() << "no sparse 2 GiB file here";
  try {
    pair.client->SendFile(big.c_str(), 0, 10, kLong);
    FAIL();
  } catch (const QxSystemError& e) {
    EXPECT_EQ(EOVERFLOW, e.GetErrno());
    EXPECT_EQ(0u, std::string(e.what()).find("QxSocket::SendFile::stat: [75] ")) << e.what();
  }
}

// SendWithFile behaves as Send(prefix) then SendFile: the same bytes in the
// same order, the same result and lines, whichever way it puts them out
// (small ranges in one write, large ones mapped, failures the long way).
TEST(SocketSendFile, WithAPrefixTheRangeFollowsThePrefix) {
  TempDir dir;
  const std::string small = dir / "small";
  const std::string large = dir / "large";
  std::string small_contents;
  for (int i = 0; i < 120; ++i) small_contents += static_cast<char>('A' + i % 26);
  std::string large_contents(300 * 1024, '\0');
  for (std::size_t i = 0; i < large_contents.size(); ++i) large_contents[i] = static_cast<char>(i * 13 + (i >> 10));
  for (const auto& file : {std::make_pair(small, small_contents), std::make_pair(large, large_contents)}) {
    Fd out(::open(file.first.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_EQ(static_cast<ssize_t>(file.second.size()), ::write(out.Get(), file.second.data(), file.second.size()));
  }
  const std::string prefix("HEAD\0er", 7);

  struct Case {
    std::string path;
    int offset;
    int length;
    bool result;
    std::string sent;  // after the prefix
    const char* line;
  } cases[] = {
      {small, 20, 100, true, small_contents.substr(20), nullptr},
      {small, 0, 120, true, small_contents, nullptr},
      {small, 0, 0, true, "", nullptr},
      {small, 50, 100, false, "", "ipc ERROR Error in QxSocket::SendFile(), requested start: 50 length: 100 actual_size:120"},
      {small, -10, 20, false, "", "requested start: -10 length: 20"},
      {large, 0, 300 * 1024, true, large_contents, nullptr},
      {large, 4097, 200 * 1024, true, large_contents.substr(4097, 200 * 1024), nullptr},
  };
  for (const Case& c : cases) {
    UnixPair pair;
    LogCapture log;
    std::string received;
    std::thread reader([&] { received = ReadAll(pair.peer.Get()); });
    EXPECT_EQ(c.result, pair.client->SendWithFile(boost::asio::buffer(prefix), c.path.c_str(), c.offset, c.length,
                                                  kLong))
        << c.offset << "+" << c.length;
    pair.client->Close();
    reader.join();
    EXPECT_TRUE(prefix + c.sent == received) << c.offset << "+" << c.length << ": " << received.size() << " bytes";
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Has(c.line)) << log.Dump();
    }
  }

  // A missing file: the prefix is out, then the stat error of SendFile.
  UnixPair pair;
  try {
    pair.client->SendWithFile(boost::asio::buffer(prefix), (dir / "missing").c_str(), 0, 1, kLong);
    FAIL() << "no error";
  } catch (const QxSystemError& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("QxSocket::SendFile::stat: [2] ")) << e.what();
  }
  pair.client->Close();
  EXPECT_TRUE(prefix == ReadAll(pair.peer.Get()));
}

// A file that cannot be read (a directory) fails with the exception a failed
// mapping raised; with a prefix, the prefix is out first.
TEST(SocketSendFile, AnUnreadableFileThrowsTheInterprocessError) {
  TempDir dir;
  const std::string directory = dir / "sub";
  ASSERT_EQ(0, ::mkdir(directory.c_str(), 0700));
  struct stat info;
  ASSERT_EQ(0, ::stat(directory.c_str(), &info));
  if (info.st_size < 1) GTEST_SKIP() << "directories have no size here";
  UnixPair pair;
  EXPECT_THROW(pair.client->SendFile(directory.c_str(), 0, 1, kLong), boost::interprocess::interprocess_exception);
  EXPECT_THROW(pair.client->SendWithFile(boost::asio::buffer("pre", 3), directory.c_str(), 0, 1, kLong),
               boost::interprocess::interprocess_exception);
  pair.client->Close();
  EXPECT_EQ("pre", ReadAll(pair.peer.Get()));
}

TEST(SocketDescriptor, OperationsWithoutADescriptor) {
  LogCapture log;
  std::shared_ptr<QxInetSocket> socket = std::make_shared<QxInetSocket>(Factory()->GetRunner());
  EXPECT_FALSE(socket->ApplyOptions());
  EXPECT_TRUE(log.Has("ipc DEBUG Socket::ApplyOptions - handle is invalid"));
  try {
    socket->Assign(-1);
    FAIL();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(EBADF, e.code().value());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("assign"));
  }
  EXPECT_EQ(-1, socket->GetHandle());
  socket->SetOpened(true);
  socket->Close();
  EXPECT_TRUE(socket->IsOpened());
  EXPECT_FALSE(socket->GetLocalSocketAddress());
  EXPECT_TRUE(log.Has("ipc ERROR GetLocalSocketAddress: handle is invalid"));
  try {
    socket->WaitReadable(kLong);
    FAIL();
  } catch (const QxIpcErrorClosed& e) {
    // GetLocalSocketAddress gave the socket an empty local address of its own.
    EXPECT_STREQ("Socket::WaitReadable for connection (fd->invalid, local->*)- closed", e.what());
  }
}

TEST(SocketAccept, TcpServerOnAnEphemeralPort) {
  QxIPCPtr listening = Factory()->CreateIpc("inet:0@127.0.0.1", "");
  std::shared_ptr<QxSocket> server = std::dynamic_pointer_cast<QxSocket>(listening);
  ASSERT_NE(nullptr, server);
  server->SetServerSide(true);
  ASSERT_TRUE(server->Create());
  server->Listen(8);
  ASSERT_TRUE(server->GetLocalSocketAddress());
  const std::string local = server->GetLocalSpec();
  ASSERT_EQ(0u, local.find("inet:127.0.0.1:"));
  const std::string port = local.substr(std::strlen("inet:127.0.0.1:"));
  EXPECT_EQ(0u, server->ToString().find("a listening connection (fd->"));

  QxIPCPtr client = Factory()->CreateIpc("", "inet:" + port + "@127.0.0.1");
  ASSERT_TRUE(client->Connect(kLong));
  QxIPCPtr accepted = server->Accept(8, kLong);
  ASSERT_NE(nullptr, accepted);
  EXPECT_TRUE(accepted->IsOpened());
  EXPECT_TRUE(accepted->IsServerSide());
  EXPECT_FALSE(accepted->IsListening());
  const std::string client_local = client->GetLocalSpec();  // inet:127.0.0.1:<client port>
  EXPECT_NE(std::string::npos, accepted->ToString().find(", client->" + client_local + ")")) << accepted->ToString();
  // Exchanges go out in several writes: no Nagle delay on either end.
  for (const QxIPCPtr& end : {client, accepted}) {
    int nodelay = 0;
    socklen_t length = sizeof(nodelay);
    ASSERT_EQ(0, ::getsockopt(end->GetHandle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &length));
    EXPECT_NE(0, nodelay);
  }
  client->Send(boost::asio::buffer("abc", 3), kLong);
  char got[3];
  accepted->Receive(boost::asio::buffer(got), kLong);
  EXPECT_EQ(0, std::memcmp(got, "abc", 3));
}

TEST(SocketAccept, UnixAcceptCreatesTheSocketFileWithMode0770AndWaits) {
  TempDir dir;
  const std::string path = dir / "server";
  QxIPCPtr server = Factory()->CreateIpc("local:" + path, "");
  std::thread client_thread([&] {
    try {
      if (QxIPCPtr client = ConnectOnceListening(path)) client->Send(boost::asio::buffer("hello", 5), kLong);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "client: " << e.what();
    }
  });
  QxIPCPtr accepted = server->Accept(4, kLong);
  client_thread.join();
  ASSERT_NE(nullptr, accepted);
  struct stat info;
  ASSERT_EQ(0, ::lstat(path.c_str(), &info));
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(0770u, info.st_mode & 0777);
  EXPECT_EQ("local:" + path, accepted->GetLocalSpec());
  char got[5];
  accepted->Receive(boost::asio::buffer(got), kLong);
  EXPECT_EQ(0, std::memcmp(got, "hello", 5));
  // A wait for a client that does not come times out.
  EXPECT_THROW(server->Accept(4, QxTimeout(100, QxTimeout::Milliseconds)), QxTimedOut);
  server->Close();
  EXPECT_NE(0, ::access(path.c_str(), F_OK));
}

// The first Accept creates, binds and listens, then waits. What the fresh
// socket showed before it listened (a hang-up, as every unconnected stream
// socket does) must not end that wait as if a client had come: the accept
// would then fail with EAGAIN.
TEST(SocketAccept, TheFirstWaitOfANewListenerLastsUntilAClientComes) {
  TempDir dir;
  for (int i = 0; i < 60; ++i) {
    const std::string path = dir / ("s" + std::to_string(i));
    QxIPCPtr server = Factory()->CreateIpc("local:" + path, "");
    QxIPCPtr client;
    std::thread client_thread([&] {
      // Let the server reach its wait first in most rounds.
      std::this_thread::sleep_for(std::chrono::microseconds(i % 4 == 0 ? 0 : 3000));
      client = ConnectOnceListening(path);
    });
    QxIPCPtr accepted;
    std::string failure;
    try {
      accepted = server->Accept(4, kLong);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    client_thread.join();
    ASSERT_EQ("", failure) << "round " << i;
    ASSERT_NE(nullptr, accepted) << "round " << i;
    ASSERT_NE(nullptr, client) << "round " << i;
  }
}

// The daemon takes its configuration from the peer at the other end of a UNIX
// socket: a server that runs neither as root nor as our own user is refused.
TEST(SocketPeerCheck, UnixPeerOfAnotherUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  TempDir dir;
  ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0777));
  const std::string path = dir / "foreign";
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Never return into the test runner from here.
    try {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      Fd listener = ListenUnix(path);
      if (::write(ready[1], "r", 1) != 1) ::_exit(3);
      std::vector<Fd> held;  // keep the clients until the parent is done
      for (int i = 0; i < 2; ++i) held.push_back(AcceptOne(listener.Get()));
      ::sleep(2);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "peer child: %s\n", e.what());
      ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  if (got != 1) {
    int status = 0;
    ::waitpid(child, &status, 0);
    FAIL() << "the peer child did not start, status " << status;
  }

  LogCapture log;
  QxIPCPtr client = Factory()->CreateIpc("", "local:" + path);
  try {
    client->Connect(kLong);
    ADD_FAILURE() << "a peer of uid 65534 was accepted";
  } catch (const QxSystemError& e) {
    EXPECT_EQ(EACCES, e.GetErrno());
    EXPECT_EQ(0u, std::string(e.what()).find("QxSocket::Connect: [13] ")) << e.what();
  }
  EXPECT_FALSE(client->IsOpened());
  EXPECT_EQ(-1, client->GetHandle());
  EXPECT_TRUE(log.Has("ipc ERROR UnixSocket::Connect ")) << log.Dump();
  EXPECT_TRUE(log.Has("the peer runs as uid 65534")) << log.Dump();

  // A live server of another user is not taken for a dead socket file.
  QxIPCPtr rival = Factory()->CreateIpc("local:" + path, "");
  std::shared_ptr<QxUnixSocket> rival_socket = std::dynamic_pointer_cast<QxUnixSocket>(rival);
  rival_socket->SetServerSide(true);
  try {
    rival_socket->Create();
    ADD_FAILURE() << "bound over a live socket";
  } catch (const QxSystemError& e) {
    EXPECT_EQ(EADDRINUSE, e.GetErrno());
  }
  EXPECT_EQ(0, ::access(path.c_str(), F_OK));
  int status = 0;
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

// A UNIX server run by a child process as the user "nobody". With
// `bind_as_root` the socket file is made by root and given to `file_owner`
// before the child drops to nobody, as a service started by root does it.
class NobodyServer {
 public:
  static constexpr uid_t kNobody = 65534;

  NobodyServer(const std::string& path, bool bind_as_root, uid_t file_owner) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    m_child = ::fork();
    if (m_child == 0) {
      ::close(ready[0]);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const auto bind = [&] {
        return ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
      };
      if (bind_as_root && (!bind() || ::chown(path.c_str(), file_owner, kNobody) != 0)) ::_exit(2);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      // The peer's credentials are those of the process that listens.
      if ((!bind_as_root && !bind()) || ::listen(listener.Get(), 16) != 0) ::_exit(4);
      if (::write(ready[1], "r", 1) != 1) ::_exit(5);
      std::vector<int> held;  // keep the clients until the test is done
      for (;;) {
        const int client = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) held.push_back(client);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    m_started = m_child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~NobodyServer() {
    if (m_child <= 0) return;
    int status = 0;
    ::kill(m_child, SIGKILL);
    ::waitpid(m_child, &status, 0);
  }
  NobodyServer(const NobodyServer&) = delete;
  NobodyServer& operator=(const NobodyServer&) = delete;
  bool Started() const { return m_started; }

 private:
  pid_t m_child = -1;
  bool m_started = false;
};

// A scanning daemon or agent under a service account of its own is accepted
// when the socket file is that account's in a directory only it and root can
// write; wherever anybody else could have put the file, it is refused.
TEST(SocketPeerCheck, AServiceAccountOwningItsSocketInItsOwnDirectoryIsAccepted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const uid_t nobody = NobodyServer::kNobody;
  struct Case {
    const char* name;
    uid_t directory_owner;
    mode_t directory_mode;
    bool bind_as_root;
    uid_t file_owner;  // when bound by root
    bool accepted;
  } cases[] = {
      {"its own directory", nobody, 0755, false, nobody, true},
      {"a root directory, the file handed over", 0, 0755, true, nobody, true},
      {"a directory others can write", nobody, 0757, false, nobody, false},
      {"a directory its group can write", nobody, 0775, false, nobody, false},
      {"a root directory, the file root's", 0, 0755, true, 0, false},
      {"a directory of another user", 1, 0755, true, nobody, false},
  };
  TempDir dir;
  ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir / std::to_string(index++);
    ASSERT_EQ(0, ::mkdir(home.c_str(), 0700));
    ASSERT_EQ(0, ::chown(home.c_str(), c.directory_owner, 0));
    ASSERT_EQ(0, ::chmod(home.c_str(), c.directory_mode));
    const std::string path = home + "/sock";
    NobodyServer server(path, c.bind_as_root, c.file_owner);
    ASSERT_TRUE(server.Started());
    LogCapture log;
    QxIPCPtr client = Factory()->CreateIpc("", "local:" + path);
    try {
      EXPECT_TRUE(client->Connect(kLong));
      EXPECT_TRUE(c.accepted) << "a peer others could have planted was accepted";
    } catch (const QxSystemError& e) {
      EXPECT_FALSE(c.accepted) << e.what();
      EXPECT_EQ(EACCES, e.GetErrno());
      EXPECT_TRUE(log.Has("the peer runs as uid 65534, neither root nor uid 0 nor the owner of the socket file"))
          << log.Dump();
    }
  }
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
