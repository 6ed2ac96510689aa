// The session state machine: names, refusals and the transitions that a
// caller can observe.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "ipc/sessions/session_state.h"
#include "sessions/support/session_helpers.h"
#include "sessions/support/test_protocol.h"
#include "sessions/support/test_server.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"

namespace quvex {
namespace ipc {
namespace {

using test::DeadlineIn;
using test::TestProtocol;
using test::TestServer;

// The same id is given to each server and protocol here, so requests and servers match.
constexpr int kId = 8197;

TEST(SessionStateTest, NamesOfTheFiveStates) {
  const QxSessionStateTable& states = SessionStates();
  // The table returned by SessionStates is the same object as the global States.
  EXPECT_EQ(&states, States);
  EXPECT_EQ("Initial State", states.initial->GetName());
  EXPECT_EQ("Opened State", states.opened->GetName());
  EXPECT_EQ("Closed State", states.closed->GetName());
  EXPECT_EQ("Suspended State", states.suspended->GetName());
  EXPECT_EQ("Terminal State", states.terminal->GetName());
  // A clone of a state reports the same name as the original.
  EXPECT_EQ("Opened State", states.opened->Clone()->GetName());
}

// Every operation on the terminal state throws QxSessionDestroyed with the same text, whatever the
// session's real state is.
TEST(SessionStateTest, TerminalStateRefusesEverything) {
  TestServer server(kId);
  auto client = test::OpenClientSession(server.Spec(), ConnSettings(1, 0, 0));
  QxSession& session = *client.session;
  const QxSessionState* terminal = SessionStates().terminal;
  const char* text =
      "TerminalSessionStatesession has been deleted: thread has been canceled";
  auto expectDestroyed = [text](const std::function<void()>& operation) {
    try {
      operation();
      ADD_FAILURE() << "the Terminal state accepted an operation";
    } catch (const base::QxSessionDestroyed& e) {
      EXPECT_STREQ(text, e.what());
    }
  };
  expectDestroyed([&] { terminal->Open(session, "local:/x", ConnSettings()); });
  expectDestroyed([&] { terminal->Close(session); });
  expectDestroyed([&] { terminal->Suspend(session); });
  expectDestroyed([&] { terminal->Resume(session); });
  expectDestroyed([&] { terminal->Destroy(session); });
  expectDestroyed([&] { terminal->CancelThread(session, 1); });
  expectDestroyed([&] { terminal->AquireConnection(session, DeadlineIn(10)); });
  expectDestroyed([&] { terminal->ReleaseConnection(session, nullptr); });
}

TEST(SessionStateTest, ClosedStateRefusesToAcquire) {
  TestServer server(kId);
  auto client = test::OpenClientSession(server.Spec(), ConnSettings(1, 0, 0));
  try {
    // The closed state refuses even though the session itself is open.
    SessionStates().closed->AquireConnection(*client.session, DeadlineIn(10));
    FAIL();
  } catch (const base::QxSessionClosed& e) {
    EXPECT_STREQ("session has been closed: thread has been canceled", e.what());
  }
}

TEST(SessionStateTest, LifecycleThroughTheSession) {
  TestServer server(kId);
  auto pool = std::make_shared<QxPersistentClientPoolManager>(
      patterns::QxSingleton<QxIpcFactory>::Instance());
  // A real persistent pool is used, so the transitions below also drive real connections.
  QxClientSession session(pool);
  EXPECT_EQ("Initial State", session.GetState()->GetName());

  // Close and Resume do nothing before Open.
  session.Close();
  session.Resume();
  EXPECT_EQ("Initial State", session.GetState()->GetName());

  session.Open(server.Spec(), ConnSettings(1, 0, 0));
  EXPECT_EQ("Opened State", session.GetState()->GetName());
  session.Resume();  // nothing to resume
  EXPECT_EQ("Opened State", session.GetState()->GetName());

  // The framework's interface suspends at once, whatever time it allows.
  Connection::BlockingConnection& blocking = session;
  // Suspend through the base interface returns true and suspends at once, even with 0 allowed.
  EXPECT_TRUE(blocking.Suspend(0));
  EXPECT_EQ("Suspended State", session.GetState()->GetName());
  // A second Suspend is accepted and changes nothing.
  session.Suspend();
  EXPECT_EQ("Suspended State", session.GetState()->GetName());

  // Opening a suspended session re-initialises the pool and stays suspended.
  session.Open(server.Spec(), ConnSettings(2, 0, 0));
  EXPECT_EQ("Suspended State", session.GetState()->GetName());
  EXPECT_TRUE(blocking.Resume());
  EXPECT_EQ("Opened State", session.GetState()->GetName());

  TestProtocol protocol(kId, "works");
  EXPECT_TRUE(session.Execute(&protocol, DeadlineIn(10000)));

  // After Close, a new Open makes the session usable again.
  session.Close();
  EXPECT_EQ("Closed State", session.GetState()->GetName());
  session.Open(server.Spec(), ConnSettings(1, 0, 0));
  EXPECT_EQ("Opened State", session.GetState()->GetName());
  TestProtocol again(kId, "again");
  EXPECT_TRUE(session.Execute(&again, 10));
}

TEST(SessionStateTest, SuspendedSessionWaitsUntilTheAcquireDeadline) {
  TestServer server(kId);
  // The 300 passed here, not the 10 s deadline below, bounds the wait: the check allows between
  // 250 and 5000 ms.
  auto client =
      test::OpenClientSession(server.Spec(), ConnSettings(1, 0, 0), 300);
  client.session->Suspend();
  TestProtocol protocol(kId, "held");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.session->Execute(&protocol, DeadlineIn(10000)),
               base::QxTimedOut);
  const long elapsed = test::ElapsedMs(start);
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 5000);
  // While suspended, the request never reached the server.
  EXPECT_EQ(0, server.Requests());
  client.session->Resume();
  // After Resume, the same protocol object succeeds.
  EXPECT_TRUE(client.session->Execute(&protocol, DeadlineIn(10000)));
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
