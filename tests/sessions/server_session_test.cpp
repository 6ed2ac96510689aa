// The server side: registration and the exchange served on an accepted
// connection, against a client session of the same process.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "ipc/sessions/qx_server_session.h"
#include "ipc/transport/qx_ipc.h"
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
using test::TestProtocol;
using test::TestServerProtocol;

// Accepts one connection on a UNIX socket and serves it with the session
// until the client goes away or an exchange fails.
class OneClientServer {
 public:
  // m_path is built from m_dir, so m_dir must stay declared before m_path. Run starts on its own
  // thread, and the constructor then polls for the socket file, up to 10 s, so that Spec can be
  // connected to on return.
  explicit OneClientServer(QxServerSession& session)
      : m_path(m_dir.Path() + "/srv.sock") {
    m_thread = std::thread([this, &session] { Run(session); });
    struct stat status;
    test::WaitUntil([this, &status] { return ::stat(m_path.c_str(), &status) == 0; },
                    std::chrono::seconds(10));
  }
  // The join returns only once Run has left its serve loop, that is after Serve returned false or
  // something threw.
  ~OneClientServer() { m_thread.join(); }

  std::string Spec() const { return "local:" + m_path; }
  int Served() const { return m_served; }
  // m_error is written on the server thread, so reads take m_lock. m_served and m_lastResult are
  // atomics instead.
  std::string Error() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_error;
  }
  bool LastResult() const { return m_lastResult; }

 private:
  void Run(QxServerSession& session) {
    auto listening =
        patterns::QxSingleton<QxIpcFactory>::Instance()->CreateIpc(Spec(), "");
    std::shared_ptr<QxIPC> connection;
    try {
      // A readable listening socket may still have nothing to accept (the
      // socket is non-blocking): try again.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!connection) {
        try {
          // Accept is retried while it fails with EAGAIN and 10 s have not passed. Any other
          // system error, or EAGAIN after that point, goes to the outer catch and becomes Error().
          connection = listening->Accept(
              16, base::QxTimeout(10, base::QxTimeout::Seconds));
        } catch (const base::QxSystemError& e) {
          if (e.GetErrno() != EAGAIN ||
              std::chrono::steady_clock::now() > until) {
            throw;
          }
        }
      }
      // Each successful Serve is counted. The first false result stops the loop and stays in
      // m_lastResult, where LastResult can see it.
      for (;;) {
        m_lastResult = session.Serve(connection, DeadlineIn(10000));
        if (!m_lastResult) break;
        ++m_served;
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_error = e.what();
    }
    // The connection and the listener are closed however the loop ended, whether by a false result
    // or an exception.
    if (connection) connection->Close();
    listening->Close();
  }

  test::TempDir m_dir;
  const std::string m_path;
  std::atomic<int> m_served{0};
  std::atomic<bool> m_lastResult{true};
  std::mutex m_lock;
  std::string m_error;
  std::thread m_thread;
};

class ServerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::IpcLog().SetLevel(base::kLogDebug);
    LogCapture::Start();
  }
};

// Two protocols are registered under ids 8195 and 8196. The client sends 8195, 8196 and 8195 over
// the one accepted connection (min and max 1). Each reply is "re:" plus the message, so the server
// picks the handler by the id in each request.
TEST_F(ServerSessionTest, ServesRegisteredProtocolsByTheirId) {
  QxServerSession server;
  TestServerProtocol config(8195);
  TestServerProtocol virstat(8196);
  ASSERT_TRUE(server.Register(&config));
  ASSERT_TRUE(server.Register(&virstat));
  {
    OneClientServer accepting(server);
    auto client = test::OpenClientSession(accepting.Spec(), ConnSettings(1, 1, 0));
    for (int id : {8195, 8196, 8195}) {
      TestProtocol protocol(id, "q" + std::to_string(id));
      ASSERT_TRUE(client.session->Execute(&protocol, DeadlineIn(10000)));
      EXPECT_EQ("re:q" + std::to_string(id), protocol.Reply());
    }
    // Closing the client before the block ends lets the server loop finish, so the destructor's
    // join can return.
    client.session->Close();
  }
}

// An id with no registered protocol fails the client's exchange, and Run records the server's
// exception as its error. The thrown text has a space after "->", while the logged line does not.
TEST_F(ServerSessionTest, UnregisteredIdEndsTheExchange) {
  QxServerSession server;
  TestServerProtocol config(8195);
  server.Register(&config);
  OneClientServer accepting(server);
  auto client = test::OpenClientSession(accepting.Spec(), ConnSettings(1, 1, 0));
  TestProtocol protocol(77, "who?");
  EXPECT_ANY_THROW(client.session->Execute(&protocol, DeadlineIn(10000)));
  ASSERT_TRUE(test::WaitUntil([&] { return !accepting.Error().empty(); },
                              std::chrono::seconds(10)));
  EXPECT_EQ("server: unsupported protocol ID -> 77", accepting.Error());
  EXPECT_TRUE(LogCapture::Contains("server: unsupported protocol ID ->77"));
  client.session->Close();
}

// The true argument makes the protocol fail its response. Serve then returns false rather than
// throwing, which the wait on LastResult detects, and the log names a protocol error.
TEST_F(ServerSessionTest, FailedResponseIsAProtocolError) {
  QxServerSession server;
  TestServerProtocol failing(8206, true);
  server.Register(&failing);
  OneClientServer accepting(server);
  auto client = test::OpenClientSession(accepting.Spec(), ConnSettings(1, 1, 0));
  TestProtocol protocol(8206, "x");
  EXPECT_ANY_THROW(client.session->Execute(&protocol, DeadlineIn(3000)));
  ASSERT_TRUE(test::WaitUntil([&] { return !accepting.LastResult(); },
                              std::chrono::seconds(10)))
      << accepting.Error() << "\n" << LogCapture::Dump();
  EXPECT_TRUE(LogCapture::Contains("server: an protocol error over "));
  client.session->Close();
}

// A second protocol with a taken id is refused and logged, and deregistering one never registered
// returns false. Both are reported through return values, while a null protocol throws.
TEST_F(ServerSessionTest, RegistrationRules) {
  QxServerSession server;
  TestServerProtocol first(8195);
  TestServerProtocol sameId(8195);
  EXPECT_TRUE(server.Register(&first));
  EXPECT_FALSE(server.Register(&sameId));
  EXPECT_TRUE(LogCapture::Contains(
      "S-Session::Register - a protocol (id=8195) already has been registred"));
  TestServerProtocol other(8211);
  EXPECT_FALSE(server.Deregister(&other));
  EXPECT_TRUE(LogCapture::Contains(
      "S-Session::Deregister - a protocol (id=8211) has not been registred"));
  EXPECT_TRUE(server.Deregister(&first));
  try {
    server.Register(nullptr);
    FAIL();
  } catch (const base::QxParameterError& e) {
    EXPECT_STREQ(
        "ServerSession::Register: the 'theProto' parameter contains invalid "
        "value 'null'",
        e.what());
  }
  try {
    // With its only protocol deregistered, the server has none left. Serve reports that first,
    // even though the connection passed is null.
    server.Serve(nullptr, DeadlineIn(100));
    FAIL();
  } catch (const base::QxException& e) {
    EXPECT_STREQ("server: supported protocols were not been defined", e.what());
  }
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
