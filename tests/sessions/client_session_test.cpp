// Client sessions against a UNIX-socket test server: the handshake, the
// exchange, failures, deadlines and reopening.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "sessions/support/log_capture.h"
#include "sessions/support/session_helpers.h"
#include "sessions/support/test_protocol.h"
#include "sessions/support/test_server.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"

namespace quvex {
namespace ipc {
namespace {

using test::BigEndian32;
using test::DeadlineIn;
using test::ElapsedMs;
using test::LogCapture;
using test::OpenClientSession;
using test::TestProtocol;
using test::TestServer;
using test::WaitUntil;

// Protocol id that each test server is built with and each TestProtocol carries; the tests treat
// it only as an opaque id that must show up on the wire ahead of every request.
constexpr int kConfigId = 8195;

// Builds the bytes the server should see for one request: a four-byte big-endian length, then the
// payload, with a four-byte big-endian id in front unless id is 0. For example, Request("bc") is 4
// + 4 + 2 = 10 bytes, and Request("bc", 0) is 4 + 2 = 6 bytes.
std::string Request(const std::string& payload, int id = kConfigId) {
  const std::string body =
      BigEndian32(static_cast<uint32_t>(payload.size())) + payload;
  return id == 0 ? body : BigEndian32(static_cast<uint32_t>(id)) + body;
}

class ClientSessionTest : public ::testing::Test {
 protected:
  // Runs before each test: it raises the IPC log to debug and starts capturing, so
  // LogCapture::Contains can check messages that the session logs during the test.
  void SetUp() override {
    base::IpcLog().SetLevel(base::kLogDebug);
    LogCapture::Start();
  }

};

// Runs one TestProtocol exchange with a ten-second deadline and returns what Execute returned. The
// reply is copied even when Execute returns false, but not when it throws.
bool Exchange(const test::ClientSession& client, int id,
              const std::string& message, std::string* reply = nullptr) {
  TestProtocol protocol(id, message);
  const bool ok = client.session->Execute(&protocol, DeadlineIn(10000));
  if (reply != nullptr) *reply = protocol.Reply();
  return ok;
}

// Three exchanges over one pooled connection. The raw stream on that connection must hold a full
// Request, id included, for every message, not just for the first one.
TEST_F(ClientSessionTest, SendsTheProtocolIdBeforeEveryExchange) {
  TestServer server(kConfigId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 1, 0));
  std::string reply;
  for (const char* message : {"a", "bc", "def"}) {
    ASSERT_TRUE(Exchange(client, kConfigId, message, &reply));
    EXPECT_EQ(std::string("re:") + message, reply);
  }
  ASSERT_EQ(1, server.Accepted());  // one pooled connection, reused
  EXPECT_EQ(Request("a") + Request("bc") + Request("def"),
            server.RawBytes().at(0));
  // Checks the first four bytes against a literal rather than through Request, so a framing fault
  // shared by Request and the client would still fail here.
  EXPECT_EQ(std::string("\x00\x00\x20\x03", 4), server.RawBytes()[0].substr(0, 4));
}

// With id 0, Request adds no id prefix, so the stream must hold only length-prefixed payloads.
TEST_F(ClientSessionTest, ProtocolZeroSendsNoHandshake) {
  TestServer server(0);
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 0, 0));
  ASSERT_TRUE(Exchange(client, 0, "scan"));
  ASSERT_TRUE(Exchange(client, 0, "again"));
  EXPECT_EQ(Request("scan", 0) + Request("again", 0), server.RawBytes().at(0));
}

// The fourth argument asks the protocol for three cycles. Execute must keep cycling on one call,
// and each cycle reaches the server as a separate request.
TEST_F(ClientSessionTest, RunsCyclesUntilTheProtocolIsDone) {
  TestServer server(0);
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 0, 0));
  TestProtocol protocol(0, "x", TestProtocol::kNone, 3);
  ASSERT_TRUE(client.session->Execute(&protocol, DeadlineIn(10000)));
  EXPECT_EQ(3, protocol.Cycles());
  EXPECT_EQ(3, server.Requests());
}

TEST_F(ClientSessionTest, FailedExchangeClosesTheConnectionAndTheNextGetsANewOne) {
  TestServer server(kConfigId);
  // min = max = 1: the pool must make its one connection again.
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 1, 0));
  // The five TestProtocol outcomes after this are, in order: build returns false, parse returns
  // false, build throws std::runtime_error, build throws a non-std type, and success. Each failure
  // must both report correctly and cost its connection.
  ASSERT_TRUE(Exchange(client, kConfigId, "first"));

  TestProtocol buildFails(kConfigId, "x", TestProtocol::kBuildFalse);
  EXPECT_FALSE(client.session->Execute(&buildFails, DeadlineIn(10000)));
  // A false result from the protocol is logged as a protocol error instead of being thrown.
  EXPECT_TRUE(LogCapture::Contains("protocol error over connection (fd->"));

  TestProtocol parseFails(kConfigId, "y", TestProtocol::kParseFalse);
  EXPECT_FALSE(client.session->Execute(&parseFails, DeadlineIn(10000)));

  TestProtocol throws(kConfigId, "z", TestProtocol::kBuildThrows);
  EXPECT_THROW(client.session->Execute(&throws, DeadlineIn(10000)),
               std::runtime_error);
  // A thrown std exception is logged with the address list and its message, then rethrown to the
  // caller.
  EXPECT_TRUE(LogCapture::Contains("error for address(es) [" + server.Spec() +
                                   "]: test protocol refuses to build"));

  TestProtocol throwsOther(kConfigId, "w", TestProtocol::kBuildThrowsOther);
  EXPECT_THROW(client.session->Execute(&throwsOther, DeadlineIn(10000)),
               test::NotAStdException);

  std::string reply;
  ASSERT_TRUE(Exchange(client, kConfigId, "last", &reply));
  EXPECT_EQ("re:last", reply);
  // Every failure cost its connection: 1 + 4 replacements, one at a time.
  EXPECT_EQ(5, server.Accepted());
  // The server sees client closes asynchronously, so the test polls until only the last connection
  // stays open.
  EXPECT_TRUE(WaitUntil([&] { return server.OpenClients() == 1; },
                        std::chrono::seconds(10)));
  EXPECT_EQ(1, client.pool->TotalConnections());
}

TEST_F(ClientSessionTest, CloseRefusesCallsAndOpenMakesTheSessionUsableAgain) {
  TestServer server(kConfigId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 1, 0));
  ASSERT_TRUE(Exchange(client, kConfigId, "before"));
  // Close must drop every pooled connection, so afterwards the server sees no open clients and the
  // pool counts zero.
  ASSERT_TRUE(client.session->Close());
  EXPECT_TRUE(WaitUntil([&] { return server.OpenClients() == 0; },
                        std::chrono::seconds(10)));
  EXPECT_EQ(0, client.pool->TotalConnections());
  try {
    Exchange(client, kConfigId, "closed");
    FAIL() << "a closed session ran an exchange";
  } catch (const base::QxThreadCanceled& e) {
    EXPECT_STREQ("RefCounter: thread has been canceled", e.what());
  }
  // The count is taken after the refused call, so the +1 below shows that the reopened session
  // sent exactly one request.
  const int requests = server.Requests();

  // Open is called again on the same session and pool, with no new session built.
  client.session->Open(server.Spec(), ConnSettings(1, 1, 0));
  std::string reply;
  ASSERT_TRUE(Exchange(client, kConfigId, "after", &reply));
  EXPECT_EQ("re:after", reply);
  EXPECT_EQ(requests + 1, server.Requests());
  EXPECT_EQ(1, client.pool->TotalConnections());
}

TEST_F(ClientSessionTest, OpenRefusesABadSpecAndKeepsTheSessionAsItWas) {
  TestServer server(kConfigId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 0, 0));
  try {
    // The first address is valid and the second is not. Open must throw and must leave the earlier
    // address in place, which the exchange below checks.
    client.session->Open(std::list<std::string>{server.Spec(), "bogus"},
                         ConnSettings(1, 0, 0), nullptr);
    FAIL();
  } catch (const base::QxParameterError& e) {
    EXPECT_STREQ(
        "Session::Open: the 'address' parameter contains invalid value "
        "'bogus'",
        e.what());
  }
  EXPECT_TRUE(LogCapture::Contains("can`t create incorrect address: bogus"));
  EXPECT_TRUE(Exchange(client, kConfigId, "still open"));
}

TEST_F(ClientSessionTest, MissingPidFileIsSkippedAndTheListIsReported) {
  TestServer server(kConfigId);
  test::TempDir dir;
  auto pool = std::make_shared<QxPersistentClientPoolManager>(
      patterns::QxSingleton<QxIpcFactory>::Instance());
  QxClientSession session(pool);
  std::vector<std::string> expanded{"old"};
  // A pid: address whose file does not exist is skipped, not fatal. The expanded list is
  // overwritten, not appended to, so "old" must be gone and only the server spec remains.
  session.Open(std::list<std::string>{"pid:" + dir.Path() + "/none.pid",
                                      server.Spec()},
               ConnSettings(1, 0, 0), &expanded);
  EXPECT_EQ(std::vector<std::string>{server.Spec()}, expanded);
  EXPECT_EQ(server.Spec(), pool->AddressesToString());
  TestProtocol protocol(kConfigId, "via list");
  EXPECT_TRUE(session.Execute(&protocol, DeadlineIn(10000)));
}

TEST_F(ClientSessionTest, PassedDeadlineFailsAtOnceWithoutAnExchange) {
  TestServer server(kConfigId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 0, 0));
  base::QxDeadline passed;  // now
  // The deadline is set one second in the past.
  passed -= base::QxTimeout(1, base::QxTimeout::Seconds);
  TestProtocol protocol(kConfigId, "late");
  const auto start = std::chrono::steady_clock::now();
  // Execute must time out before it touches the connection: it returns well under 500 ms, the
  // server sees no request, and the session stays usable afterwards.
  EXPECT_THROW(client.session->Execute(&protocol, passed), base::QxTimedOut);
  EXPECT_LT(ElapsedMs(start), 500);
  EXPECT_EQ(0, server.Requests());
  EXPECT_TRUE(Exchange(client, kConfigId, "in time"));
}

TEST_F(ClientSessionTest, SilentPeerTimesOutAtTheDeadlineAndLosesItsConnection) {
  TestServer server(kConfigId);
  auto client = OpenClientSession(server.Spec(), ConnSettings(1, 1, 0));
  server.SetSilent(true);
  TestProtocol protocol(kConfigId, "hello?");
  const auto start = std::chrono::steady_clock::now();
  // The server reads but never replies. The call must throw at about the 400 ms deadline, with 350
  // ms as the lower bound and 3000 ms as a loose upper bound.
  EXPECT_THROW(client.session->Execute(&protocol, DeadlineIn(400)),
               base::QxTimedOut);
  const long elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 350);
  EXPECT_LT(elapsed, 3000);
  server.SetSilent(false);
  std::string reply;
  ASSERT_TRUE(Exchange(client, kConfigId, "answer", &reply));
  EXPECT_EQ("re:answer", reply);  // not the late reply to "hello?"
  // The timed-out connection was thrown away, so the next exchange ran on a second accepted
  // connection.
  EXPECT_EQ(2, server.Accepted());
}

TEST_F(ClientSessionTest, NeverOpenedSessionRefusesToAcquire) {
  auto pool = std::make_shared<QxPersistentClientPoolManager>(
      patterns::QxSingleton<QxIpcFactory>::Instance());
  QxClientSession session(pool);
  TestProtocol protocol(kConfigId, "x");
  try {
    // A session whose Open was never called must refuse to take a connection from its pool.
    session.Execute(&protocol, DeadlineIn(1000));
    FAIL();
  } catch (const base::QxException& e) {
    EXPECT_STREQ(
        "Initial State: A session state doesn't allows to aquire connections",
        e.what());
  }
  // A null protocol and a null pool are both rejected with QxParameterError.
  EXPECT_THROW(session.Execute(nullptr, DeadlineIn(1000)),
               base::QxParameterError);
  EXPECT_THROW(QxClientSession(nullptr), base::QxParameterError);
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
