// The persistent client pool under a session: what the maintain thread does
// with idle connections, and the statistics block.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"
#include "sessions/support/log_capture.h"
#include "sessions/support/session_helpers.h"
#include "sessions/support/test_protocol.h"
#include "sessions/support/test_server.h"

namespace quvex {
namespace ipc {
namespace {

using test::DeadlineIn;
using test::LogCapture;
using test::OpenClientSession;
using test::TestProtocol;
using test::TestServer;
using test::WaitUntil;

constexpr int kId = 8196;
constexpr auto kPatience = std::chrono::seconds(10);

bool Exchange(const test::ClientSession& client, const std::string& message,
              std::string* reply = nullptr) {
  TestProtocol protocol(kId, message);
  const bool ok = client.session->Execute(&protocol, DeadlineIn(10000));
  if (reply != nullptr) *reply = protocol.Reply();
  return ok;
}

class ClientPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::IpcLog().SetLevel(base::kLogDebug);
    LogCapture::Start();
  }
};

TEST_F(ClientPoolTest, OpensItsMinimumAsPermanentConnectionsAndReusesThem) {
  TestServer server(kId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(2, 0, 30));
  EXPECT_TRUE(WaitUntil([&] { return server.Accepted() == 2; }, kPatience));
  // Counted by the pool once its connect has returned, after the accept.
  EXPECT_TRUE(WaitUntil([&] { return client.pool->TotalConnections() == 2; }, kPatience))
      << client.pool->TotalConnections();
  EXPECT_EQ(2, client.pool->WantedConnections());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Exchange(client, "m"));
  EXPECT_EQ(2, server.Accepted());  // sequential calls never need a third
  // Both connections took turns: the longest idle goes out first.
  const auto bytes = server.RawBytes();
  ASSERT_EQ(2u, bytes.size());
  EXPECT_EQ(bytes[0].size(), bytes[1].size());
}

TEST_F(ClientPoolTest, IdleConnectionsBeyondTheMinimumExpire) {
  TestServer server(kId);
  // Minimum 0: the connection made on request is not permanent.
  auto client = OpenClientSession(server.Spec(), ConnSettings(0, 0, 1));
  EXPECT_EQ(0, server.Accepted());
  // Taken before the exchange, so that the connection's idle time lies
  // wholly after it however long this thread is kept from running.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Exchange(client, "once"));
  EXPECT_TRUE(LogCapture::Contains(
      "QxPersistentClientPoolManager: request for new connection (0/0/0)"));
  EXPECT_EQ(1, client.pool->TotalConnections());
  ASSERT_TRUE(WaitUntil([&] { return server.OpenClients() == 0; }, kPatience));
  EXPECT_GE(test::ElapsedMs(start), 700);  // about the 1 s idle timeout
  EXPECT_TRUE(WaitUntil([&] { return client.pool->WantedConnections() == 0; },
                        kPatience));
  EXPECT_TRUE(LogCapture::Contains("Remove by timeout connection (fd->"));
  EXPECT_EQ(0, client.pool->TotalConnections());
  ASSERT_TRUE(Exchange(client, "later"));  // grows again on request
  EXPECT_EQ(2, server.Accepted());
}

TEST_F(ClientPoolTest, BorrowerWaitingForABusyPoolLogsItsSteps) {
  TestServer server(kId);
  server.SetReplyDelay(std::chrono::milliseconds(1500));
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 1, 0), 5000);
  std::thread holder([&client] { EXPECT_TRUE(Exchange(client, "busy")); });
  ASSERT_TRUE(WaitUntil([&] { return server.Requests() == 1; }, kPatience));
  LogCapture::Start();
  ASSERT_TRUE(Exchange(client, "waits"));  // about 1.5 s, in steps
  holder.join();
  // The acquire timeout of 5 s leaves 4 whole seconds at the first step.
  const std::string prefix = "_WaitReady: num=";
  int first = -1;
  for (const std::string& line : LogCapture::Lines()) {
    const std::size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    first = std::atoi(line.c_str() + at + prefix.size());
    EXPECT_NE(std::string::npos, line.find(" is infinite=0 timeout=")) << line;
    break;
  }
  EXPECT_GE(first, 3) << LogCapture::Dump();
  EXPECT_LE(first, 5);
  EXPECT_FALSE(LogCapture::Contains("_WaitReady: num=n"));
}

// Exchanges that take turns on the pooled connections cost the maintain
// thread nothing: a pass per exchange (as a wake-up per given-back connection
// or per reply on a watched one would cause) would show here as fifty.
TEST_F(ClientPoolTest, ExchangesDoNotWakeTheMaintainThread) {
  TestServer server(kId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(2, 0, 30));
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 2; }, kPatience));
  ASSERT_TRUE(Exchange(client, "warm"));
  LogCapture::Start();
  constexpr int kExchanges = 50;
  for (int i = 0; i < kExchanges; ++i) ASSERT_TRUE(Exchange(client, "m"));
  // A pass at most every second (a connection coming due to be watched),
  // however slow the machine.
  EXPECT_LT(LogCapture::Count("has started for (d="), 10) << LogCapture::Dump();
}

// A lent connection closed after a failed exchange is replaced by the
// maintain thread on its own, with no borrower asking.
TEST_F(ClientPoolTest, TheMinimumIsRestoredAfterAFailedExchange) {
  TestServer server(kId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(2, 0, 30));
  ASSERT_TRUE(WaitUntil([&] { return server.OpenClients() == 2; }, kPatience));
  server.SetSilent(true);
  TestProtocol protocol(kId, "unanswered");
  EXPECT_THROW(client.session->Execute(&protocol, DeadlineIn(300)), base::QxTimedOut);
  EXPECT_TRUE(WaitUntil([&] { return server.Accepted() == 3 && server.OpenClients() == 2; }, kPatience));
  // The server accepts before the client's connect returns and the pool
  // counts the connection.
  EXPECT_TRUE(WaitUntil([&] { return client.pool->TotalConnections() == 2; }, kPatience))
      << client.pool->TotalConnections();
}

TEST_F(ClientPoolTest, ZeroIdleTimeoutClosesRightAfterTheExchange) {
  TestServer server(kId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(0, 0, 0));
  ASSERT_TRUE(Exchange(client, "once"));
  EXPECT_TRUE(WaitUntil([&] { return server.OpenClients() == 0; }, kPatience));
}

TEST_F(ClientPoolTest, ConnectionClosedByThePeerWhileIdleIsReplaced) {
  TestServer server(kId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(2, 0, 30));
  ASSERT_TRUE(WaitUntil([&] { return server.OpenClients() == 2; }, kPatience));
  server.CloseClients();
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 4; }, kPatience));
  EXPECT_TRUE(LogCapture::Contains("has been broken/closed on server side (poll revent=0x") ||
              LogCapture::Contains("is probably broken (event=0x"))
      << LogCapture::Dump();
  std::string reply;
  ASSERT_TRUE(Exchange(client, "fresh", &reply));
  EXPECT_EQ("re:fresh", reply);
  EXPECT_TRUE(
      WaitUntil([&] { return client.pool->TotalConnections() == 2; }, kPatience));
}

TEST_F(ClientPoolTest, UnsolicitedBytesMakeAnIdleConnectionUnusable) {
  TestServer server(kId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 1, 0));
  ASSERT_TRUE(Exchange(client, "first"));
  ASSERT_TRUE(WaitUntil([&] { return server.OpenClients() == 1; }, kPatience));
  // Looks like a reply ("junk") to whoever reads it next.
  server.SendToClients(test::BigEndian32(4) + "junk");
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 2; }, kPatience));
  EXPECT_TRUE(LogCapture::Contains("is probably broken (event=0x1)"))
      << LogCapture::Dump();
  std::string reply;
  ASSERT_TRUE(Exchange(client, "second", &reply));
  EXPECT_EQ("re:second", reply);
}

// Bytes that come right behind a reply (a second reply, junk) are never the
// next exchange's reply: the connection is closed as broken, not pooled.
TEST_F(ClientPoolTest, BytesLeftAfterAReplyNeverBecomeTheNextReply) {
  TestServer server(kId);
  server.SetTrailingBytes(test::BigEndian32(8) + "re:stale");
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 1, 0));
  for (int i = 0; i < 10; ++i) {
    const std::string message = "m" + std::to_string(i);
    std::string reply;
    ASSERT_TRUE(Exchange(client, message, &reply));
    EXPECT_EQ("re:" + message, reply);
  }
  // One connection per exchange: none carried a request after its stale
  // bytes (the replacement of the last one may already be there, unused).
  int used = 0;
  for (const std::string& bytes : server.RawBytes()) {
    if (!bytes.empty()) ++used;
  }
  EXPECT_EQ(10, used);
  EXPECT_TRUE(LogCapture::Contains("is probably broken (event=0x1)"))
      << LogCapture::Dump();
}

// A connection lent while a reload removes its address is not taken back:
// the next exchanges go to the addresses now listed.
TEST_F(ClientPoolTest, AConnectionToARemovedAddressIsClosedWhenGivenBack) {
  TestServer removed(kId);
  TestServer listed(kId);
  removed.SetReplyDelay(std::chrono::milliseconds(300));
  auto client = OpenClientSession(removed.Spec(), ConnSettings(1, 1, 0));
  std::thread lent([&client] { EXPECT_TRUE(Exchange(client, "old")); });
  ASSERT_TRUE(WaitUntil([&] { return removed.Requests() == 1; }, kPatience));
  ASSERT_TRUE(client.session->Open(listed.Spec(), ConnSettings(1, 1, 0)));
  lent.join();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Exchange(client, "new"));
  EXPECT_EQ(1, removed.Requests());
  EXPECT_EQ(5, listed.Requests());
  EXPECT_TRUE(WaitUntil([&] { return removed.OpenClients() == 0; }, kPatience));
  EXPECT_EQ(1, client.pool->TotalConnections());
  EXPECT_TRUE(LogCapture::Contains(" serves an address no longer listed"))
      << LogCapture::Dump();
}

// A connect under way while a reopening removes its address (here held by
// the suspended pool, as a slow connect would be) ends in a connection that
// is never lent: its requests would go to a peer no longer configured.
TEST_F(ClientPoolTest, AConnectMadeForARemovedAddressIsNeverLent) {
  TestServer removed(kId);
  TestServer listed(kId);
  auto client = OpenClientSession(removed.Spec(), ConnSettings(1, 0, 30));
  ASSERT_TRUE(WaitUntil([&] { return removed.Accepted() == 1; }, kPatience));
  client.session->Suspend();
  client.session->CorrectConnectionsNum(2);
  // The opening made the first; the maintain thread has taken the address
  // list for the second and waits at the gate.
  ASSERT_TRUE(WaitUntil([&] { return client.pool->HeldAtGate() == 1; }, kPatience))
      << LogCapture::Dump();
  ASSERT_TRUE(client.session->Open(listed.Spec(), ConnSettings(1, 0, 30)));
  client.session->Resume();
  ASSERT_TRUE(WaitUntil(
      [&] { return client.pool->TotalConnections() == 2 && listed.Accepted() > 0; },
      kPatience))
      << LogCapture::Dump();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Exchange(client, "m"));
  EXPECT_EQ(0, removed.Requests());
  EXPECT_EQ(4, listed.Requests());
  EXPECT_TRUE(WaitUntil([&] { return removed.OpenClients() == 0; }, kPatience));
}

// A peer that has gone for good: where the caller has somewhere else to go,
// the borrower hears of the failed connect and gives up at once; elsewhere it
// waits on (for a peer that may come back) until its deadline.
TEST_F(ClientPoolTest, AFailedConnectEndsTheWaitOnlyWhereTheCallerSaysSo) {
  auto server = std::make_unique<TestServer>(kId);
  auto client = OpenClientSession(server->Spec(), ConnSettings(1, 0, 30), 20000);
  ASSERT_TRUE(Exchange(client, "alive"));
  server.reset();
  {
    FailedConnectEndsWait moveOn;
    TestProtocol protocol(kId, "gone");
    const auto start = std::chrono::steady_clock::now();
    try {
      client.session->Execute(&protocol, DeadlineIn(15000));
      ADD_FAILURE() << "an exchange without a peer succeeded";
    } catch (const base::QxException& e) {
      EXPECT_STREQ("PCP-Manager::GetReady - no connection: the connect has failed", e.what());
    }
    EXPECT_LT(test::ElapsedMs(start), 5000);
  }
  TestProtocol protocol(kId, "waits");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.session->Execute(&protocol, DeadlineIn(1500)), base::QxTimedOut);
  EXPECT_GE(test::ElapsedMs(start), 1400);
}

// A borrower that waits on for its peer hears of every failed connect, and
// every wait of its asks for a pass: the retries must not follow one another
// as fast as the peer refuses them (a WARN line each, thousands a second);
// one a second is enough to find the peer once it is back. The pause after
// each failed connect is a lower bound on the time the retries take, which a
// slow machine can only lengthen.
TEST_F(ClientPoolTest, AWaitForAPeerThatRefusesConnectsRetriesAtAModestRate) {
  test::TempDir dir;
  const std::string link = dir.Path() + "/quvexd.sock";
  auto gone = std::make_unique<TestServer>(kId);
  ASSERT_EQ(0, ::symlink(gone->Path().c_str(), link.c_str()));
  auto client = OpenClientSession("local:" + link, ConnSettings(1, 0, 30), 20000);
  ASSERT_TRUE(Exchange(client, "alive"));
  gone.reset();  // its socket goes with it: connects through the link fail
  const auto start = std::chrono::steady_clock::now();
  const int before = LogCapture::Count("should creates 1 new connections");
  std::string reply;
  bool answered = false;
  std::thread waiter([&] {
    TestProtocol protocol(kId, "back");
    answered = client.session->Execute(&protocol, DeadlineIn(15000));
    reply = protocol.Reply();
  });
  // Three connects, the last two each after the pause that followed the
  // failure of the one before.
  constexpr int kAttempts = 3;
  EXPECT_TRUE(WaitUntil(
      [&] { return LogCapture::Count("should creates 1 new connections") - before >= kAttempts; }, kPatience))
      << LogCapture::Dump();
  EXPECT_GE(test::ElapsedMs(start),
            (kAttempts - 1) * QxPersistentClientPoolManager::kRetryFailedAfter.count())
      << "connects to a refusing peer";
  TestServer back(kId);
  const std::string moved = link + ".new";
  ASSERT_EQ(0, ::symlink(back.Path().c_str(), moved.c_str()));
  ASSERT_EQ(0, ::rename(moved.c_str(), link.c_str()));
  waiter.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ("re:back", reply);
}

// A socket file that nobody listens on, as a killed peer leaves it behind:
// connects to it are refused.
void LeaveDeadSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  ASSERT_EQ(0, bound) << std::strerror(errno);
}

const char kConnectFailed[] = "PCP-Manager::GetReady - no connection: the connect has failed";

// The reply of one exchange, or what it threw.
std::string Outcome(const test::ClientSession& client, int deadlineMs) {
  TestProtocol protocol(kId, "m");
  try {
    if (!client.session->Execute(&protocol, DeadlineIn(deadlineMs))) return "false";
    return protocol.Reply();
  } catch (const base::QxTimedOut&) {
    return "timed out";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A pool whose owner knows its peer to have gone when it cannot be reached
// (SetFailedConnectEndsWaits): a missing socket or a refused connect ends
// the exchange at once, far before its deadline; a peer that takes the
// connection keeps the deadline however slowly it answers, or not at all.
TEST_F(ClientPoolTest, APeerThatCannotBeReachedIsNotWaitedForWhereTheOwnerSaysSo) {
  enum class Peer { kNoSocket, kNobodyListens, kSlow, kSilent };
  const struct {
    const char* name;
    Peer peer;
    int deadlineMs;
    long atLeastMs;
    long belowMs;
    std::string outcome;
  } cases[] = {
      {"socket removed", Peer::kNoSocket, 15000, 0, 5000, kConnectFailed},
      {"nobody listens", Peer::kNobodyListens, 15000, 0, 5000, kConnectFailed},
      {"slow to answer", Peer::kSlow, 15000, 1400, 15000, "re:m"},
      {"silent", Peer::kSilent, 1500, 1400, 15000, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::unique_ptr<TestServer> server;
    const std::string path = dir.Path() + "/peer.sock";
    std::string address = "local:" + path;
    if (c.peer == Peer::kNobodyListens) {
      ASSERT_NO_FATAL_FAILURE(LeaveDeadSocket(path));
    } else if (c.peer != Peer::kNoSocket) {
      server = std::make_unique<TestServer>(kId);
      if (c.peer == Peer::kSlow) server->SetReplyDelay(std::chrono::milliseconds(1500));
      server->SetSilent(c.peer == Peer::kSilent);
      address = server->Spec();
    }
    // The agent session's settings: no acquire timeout of its own.
    auto client = OpenClientSession(address, ConnSettings(1, 0, 0), -1);
    client.pool->SetFailedConnectEndsWaits(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.outcome, Outcome(client, c.deadlineMs)) << LogCapture::Dump();
    const long took = test::ElapsedMs(start);
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LT(took, c.belowMs);
  }
}

// Unlike a borrower in a FailedConnectEndsWait scope, one of such a pool has
// a connect made for it even right after a failed one: a peer back since
// then is reached.
TEST_F(ClientPoolTest, APeerBackRightAfterAFailedConnectIsReachedWhereTheOwnerSaysSo) {
  test::TempDir dir;
  const std::string link = dir.Path() + "/peer.sock";
  auto client = OpenClientSession("local:" + link, ConnSettings(1, 0, 0), -1);
  client.pool->SetFailedConnectEndsWaits(true);
  // The opening's connect and the maintain thread's first one.
  ASSERT_TRUE(WaitUntil(
      [] { return LogCapture::Count("CreateDonorPool:attempt to create connection to local:") >= 2; },
      kPatience))
      << LogCapture::Dump();
  TestServer back(kId);
  ASSERT_EQ(0, ::symlink(back.Path().c_str(), link.c_str()));
  EXPECT_EQ("re:m", Outcome(client, 15000)) << LogCapture::Dump();
}

// How a peer that cannot be reached is gone, behind the symbolic link its
// address names: the link leads nowhere (connects fail with ENOENT), or to a
// socket file nobody listens on (connects are refused).
enum class Gone { kNoSocket, kNobodyListens };

const struct {
  const char* name;
  Gone gone;
} kGoneCases[] = {{"socket missing", Gone::kNoSocket}, {"nobody listens", Gone::kNobodyListens}};

// Makes `link` as `gone` says.
void LeaveGone(const test::TempDir& dir, const std::string& link, Gone gone) {
  if (gone == Gone::kNoSocket) return;
  const std::string dead = dir.Path() + "/dead.sock";
  ASSERT_NO_FATAL_FAILURE(LeaveDeadSocket(dead));
  ASSERT_EQ(0, ::symlink(dead.c_str(), link.c_str()));
}

// Where the owner says that a failed connect ends the waits, a borrower in a
// FailedConnectKeepsWait scope waits on all the same, however the peer is
// gone: the connects are retried, and a peer back meanwhile serves it.
TEST_F(ClientPoolTest, ABorrowerThatKeepsWaitingIsServedByAPeerBackAfterFailedConnects) {
  for (const auto& c : kGoneCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string link = dir.Path() + "/peer.sock";
    ASSERT_NO_FATAL_FAILURE(LeaveGone(dir, link, c.gone));
    const std::string failedConnect =
        "CreateDonorPool:attempt to create connection to local:" + link;
    auto client = OpenClientSession("local:" + link, ConnSettings(1, 0, 0), -1);
    client.pool->SetFailedConnectEndsWaits(true);
    // The opening's connect and the maintain thread's first one.
    ASSERT_TRUE(WaitUntil([&] { return LogCapture::Count(failedConnect) >= 2; }, kPatience))
        << LogCapture::Dump();
    const int before = LogCapture::Count(failedConnect);
    std::string outcome;
    std::thread borrower([&] {
      FailedConnectKeepsWait waitOn;
      outcome = Outcome(client, 20000);
    });
    // A connect made for the borrower has failed, and it has heard of it.
    EXPECT_TRUE(WaitUntil([&] { return LogCapture::Count(failedConnect) > before; }, kPatience))
        << LogCapture::Dump();
    TestServer back(kId);
    const std::string moved = link + ".new";
    // Not ASSERT: the borrower must be joined first.
    EXPECT_EQ(0, ::symlink(back.Path().c_str(), moved.c_str()));
    EXPECT_EQ(0, ::rename(moved.c_str(), link.c_str()));
    borrower.join();
    EXPECT_EQ("re:m", outcome) << LogCapture::Dump();
  }
}

// ... and one that does not come back times it out at its deadline, not
// before.
TEST_F(ClientPoolTest, ABorrowerThatKeepsWaitingForAPeerGoneForGoodTimesOutAtItsDeadline) {
  for (const auto& c : kGoneCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string link = dir.Path() + "/peer.sock";
    ASSERT_NO_FATAL_FAILURE(LeaveGone(dir, link, c.gone));
    auto client = OpenClientSession("local:" + link, ConnSettings(1, 0, 0), -1);
    client.pool->SetFailedConnectEndsWaits(true);
    FailedConnectKeepsWait waitOn;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("timed out", Outcome(client, 1500)) << LogCapture::Dump();
    EXPECT_GE(test::ElapsedMs(start), 1400);
  }
}

// A pool that stops in its Close right after it has closed its pooled
// connections, until a lent one has been given back: the moment at which a
// call that ends while its session closes can give its connection back.
class PoolClosingSlowly : public QxPersistentClientPoolManager {
 public:
  PoolClosingSlowly()
      : QxPersistentClientPoolManager(
            patterns::QxSingleton<QxIpcFactory>::Instance()) {}

  void Release(const std::shared_ptr<QxIPC>& connection) override {
    QxPersistentClientPoolManager::Release(connection);
    std::lock_guard<std::mutex> lock(m_lock);
    m_released = true;
    m_changed.notify_all();
  }

 protected:
  void ClearPools() override {
    QxPersistentClientPoolManager::ClearPools();
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait_for(lock, kPatience, [this] { return m_released; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_released = false;
};

// A connection given back while the session closes is closed, not pooled: a
// closed pool keeps no descriptor, and one opened again on other addresses
// never lends a connection to the old peer.
TEST_F(ClientPoolTest, AConnectionGivenBackDuringACloseIsClosed) {
  TestServer server(kId);
  server.SetReplyDelay(std::chrono::milliseconds(300));
  auto pool = std::make_shared<PoolClosingSlowly>();
  auto session = std::make_shared<QxClientSession>(pool);
  ASSERT_TRUE(session->Open(server.Spec(), ConnSettings(1, 1, 30)));
  std::thread call([&session] {
    TestProtocol protocol(kId, "late");
    EXPECT_TRUE(session->Execute(&protocol, DeadlineIn(10000)));
  });
  ASSERT_TRUE(WaitUntil([&] { return server.Requests() == 1; }, kPatience));
  ASSERT_TRUE(session->Close());
  call.join();
  EXPECT_TRUE(WaitUntil([&] { return server.OpenClients() == 0; },
                        std::chrono::seconds(3)));
  EXPECT_EQ(0, pool->TotalConnections());
}

TEST_F(ClientPoolTest, CorrectConnectionsNumChangesTheWantedNumber) {
  TestServer server(kId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 0, 30));
  client.session->CorrectConnectionsNum(3);
  EXPECT_TRUE(LogCapture::Contains(
      "CorrectConnectionsNum - number of connection changed from 1 to 3"));
  EXPECT_TRUE(WaitUntil([&] { return server.OpenClients() == 3; }, kPatience));
  client.session->CorrectConnectionsNum(1);
  EXPECT_TRUE(WaitUntil([&] { return server.OpenClients() == 1; }, kPatience));
}

TEST_F(ClientPoolTest, SuspendedPoolConnectsOnlyAfterResumeAndCloseFreesTheHeldConnect) {
  TestServer server(kId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(0, 0, 30));
  client.session->Suspend();
  client.session->CorrectConnectionsNum(1);
  // The maintain thread has come to make the connection and is held.
  ASSERT_TRUE(WaitUntil([&] { return client.pool->HeldAtGate() == 1; }, kPatience))
      << LogCapture::Dump();
  EXPECT_EQ(0, server.Accepted());
  client.session->Resume();
  EXPECT_TRUE(WaitUntil([&] { return server.Accepted() == 1; }, kPatience));

  // The maintain thread is held again; closing the session releases it.
  client.session->Suspend();
  client.session->CorrectConnectionsNum(2);
  ASSERT_TRUE(WaitUntil(
      [] { return LogCapture::Count("should creates 1 new connections") == 2; },
      kPatience))
      << LogCapture::Dump();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.session->Close());
  EXPECT_LT(test::ElapsedMs(start), 5000);
  EXPECT_EQ(1, server.Accepted());
  EXPECT_TRUE(LogCapture::Contains(
      "QxSessionPoolManager::Pause: thread has been canceled"))
      << LogCapture::Dump();
}

TEST_F(ClientPoolTest, ReopenWithNewSettingsKeepsTheSessionUsable) {
  TestServer first(kId);
  TestServer second(kId);
  auto client = OpenClientSession(first.Spec(), ConnSettings(1, 0, 30));
  ASSERT_TRUE(Exchange(client, "one"));
  // An opened session re-initialises its pool: connections to the address
  // no longer listed are closed, the new address is used.
  client.session->Open(second.Spec(), ConnSettings(1, 0, 30));
  EXPECT_TRUE(WaitUntil([&] { return first.OpenClients() == 0; }, kPatience));
  EXPECT_EQ(second.Spec(), client.pool->AddressesToString());
  ASSERT_TRUE(Exchange(client, "two"));
  EXPECT_EQ(1, second.Requests());
}

TEST_F(ClientPoolTest, StatisticsBlockIsAppendedOnlyWhenCollected) {
  TestServer server(kId);
  test::TempDir dir;
  const std::string off = dir.Path() + "/off.txt";
  const std::string on = dir.Path() + "/on.txt";

  auto quiet = OpenClientSession(server.Spec(), ConnSettings(1, 0, 30, false));
  quiet.session->AppendStatistics(off);
  EXPECT_FALSE(std::ifstream(off).good());

  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 0, 30, true));
  ASSERT_TRUE(Exchange(client, "counted"));
  client.session->AppendStatistics(on);
  client.session->AppendStatistics(on);
  std::ifstream file(on);
  std::stringstream text;
  text << file.rdbuf();
  const std::string content = text.str();
  EXPECT_EQ(2u, [&] {
    std::size_t n = 0;
    for (std::size_t at = content.find("period: "); at != std::string::npos;
         at = content.find("period: ", at + 1)) {
      ++n;
    }
    return n;
  }());
  EXPECT_NE(std::string::npos, content.find(std::string(70, '=') + "\nstart:  "));
  EXPECT_NE(std::string::npos,
            content.find("closed: 0 (0 num/sec)\n"
                         "total created = 1 (1 num/sec)\n"
                         "created on request = 0 (0 num/sec)\n"
                         "closed by timeout = 0 (0 num/sec)\n"
                         "avg number = 1\n"
                         "max cre = 1 est="))
      << content;
  EXPECT_NE(std::string::npos, content.find("current = 1\n"));
  // The second block starts from zero.
  EXPECT_NE(std::string::npos, content.find("total created = 0 (0 num/sec)"));
  EXPECT_TRUE(LogCapture::Contains("Success append ipc statistic to " + on +
                                   " file"));
  client.session->AppendStatistics(dir.Path() + "/no/such/dir/x.txt");
  EXPECT_TRUE(LogCapture::Contains("Error in open file " + dir.Path() +
                                   "/no/such/dir/x.txt for writing: "));
  // A full disk is no success.
  client.session->AppendStatistics("/dev/full");
  EXPECT_TRUE(LogCapture::Contains(
      "Error in write statistic to /dev/full: No space left on device"));
  EXPECT_FALSE(LogCapture::Contains("Success append ipc statistic to /dev/full file"));
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
