// The session state machine against a pool that can be told to fail: which
// pool operations each state calls, in which order, what a failure reports
// and which state the session is left in.
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "ipc/sessions/qx_client_session.h"
#include "ipc/sessions/session_state.h"
#include "sessions/support/session_helpers.h"
#include "sessions/support/test_protocol.h"

namespace quvex {
namespace ipc {
namespace {

// Records every operation the states ask of it; the one named in `failing`
// reports failure (false).
class ScriptedPool : public QxIfSessionPoolManager {
 public:
  // Every pool operation the session asks for, in order. The fixture clears it once the start
  // state is reached, so a row sees only the calls its own operation made.
  std::vector<std::string> calls;
  // Record compares each operation's name against this; when it is cleared, no operation name
  // equals it, so every operation succeeds.
  std::string failing;

  bool Init(const std::list<std::string>&, const ConnSettings&,
            bool) override {
    return Record("Init");
  }
  bool ReInit(const std::list<std::string>&, const ConnSettings&,
              bool) override {
    return Record("ReInit");
  }
  bool Close() override { return Record("Close"); }
  bool Suspend() override { return Record("Suspend"); }
  bool Resume() override { return Record("Resume"); }
  bool CancelThread(unsigned long) override { return Record("CancelThread"); }
  bool WaitForChange(const base::QxDeadline&) override {
    return Record("WaitForChange");
  }
  void Wakeup() override { Record("Wakeup"); }
  bool RunMaintainer() override { return Record("RunMaintainer"); }
  bool StopMaintainer() override { return Record("StopMaintainer"); }
  std::string AddressesToString() override { return "scripted"; }
  // The operation is recorded first, then the call always throws, so this pool never lends a
  // connection. A failure here comes from an exception, not from `failing`.
  std::shared_ptr<QxIPC> GetReady(const base::QxDeadline&) override {
    Record("GetReady");
    throw base::QxException("no connection in this pool");
  }
  void Release(const std::shared_ptr<QxIPC>&) override { Record("Release"); }
  void CloseConnection(const std::shared_ptr<QxIPC>&) override {
    Record("CloseConnection");
  }
  // These three are not recorded, so they never show in `calls` and can never be made to fail.
  void CorrectConnectionsNum(int) override {}
  ConnSettings GetSettings() override { return ConnSettings(); }
  void AppendStatistics(const std::string&) override {}

 private:
  // Appends the name, then returns false only when it is the `failing` one. Wakeup drops this
  // result, so a failing Wakeup is seen only in `calls`.
  bool Record(const std::string& operation) {
    calls.push_back(operation);
    return operation != failing;
  }
};

// Each value is reached through the session's own operations: kOpened is Open, kSuspended is Open
// then Suspend, and kClosed is Open then Close.
enum class Start { kInitial, kOpened, kSuspended, kClosed };

struct Fixture {
  std::shared_ptr<ScriptedPool> pool = std::make_shared<ScriptedPool>();
  std::unique_ptr<QxClientSession> session{new QxClientSession(pool)};

  // Setup runs while `failing` is still empty, so reaching the start state cannot fail. The calls
  // it made are then erased.
  explicit Fixture(Start start) {
    if (start != Start::kInitial) session->Open("local:/scripted", Settings());
    if (start == Start::kSuspended) session->Suspend();
    if (start == Start::kClosed) session->Close();
    pool->calls.clear();
  }
  // The body runs before the members are destroyed, so nothing the session asks of the pool while
  // it is torn down meets the row's failure.
  ~Fixture() { pool->failing.clear(); }

  static ConnSettings Settings() { return ConnSettings(1, 1, 0); }
  std::string State() { return session->GetState()->GetName(); }
};

// Joins the names with ", ": {"Init", "RunMaintainer"} gives "Init, RunMaintainer", and no calls
// give "", which matches a row's empty `calls`.
std::string Joined(const std::vector<std::string>& calls) {
  std::string text;
  for (const std::string& call : calls) text += (text.empty() ? "" : ", ") + call;
  return text;
}

// Each row names a start state, an operation and one pool operation that fails. It then checks the
// exception text, the state left and the exact pool calls. For example, a close whose Close fails
// still ends in Closed State after calling StopMaintainer and Close, and a failing Resume still
// leaves Opened State.
TEST(SessionStateTableTest, PoolOperationsFailuresAndTheStateLeft) {
  using Operation = std::function<void(QxClientSession&)>;
  const Operation open = [](QxClientSession& s) {
    s.Open("local:/scripted", Fixture::Settings());
  };
  const Operation close = [](QxClientSession& s) { s.Close(); };
  const Operation suspend = [](QxClientSession& s) { s.Suspend(); };
  const Operation resume = [](QxClientSession& s) { s.Resume(); };
  // ReleaseConnection with no connection: the pool's Release or CloseConnection is recorded either
  // way, so the state alone picks which one is called.
  const Operation release = [](QxClientSession& s) {
    s.ReleaseConnection(nullptr);
  };

  struct Row {
    const char* name;
    Start start;
    Operation operation;
    const char* failing;  // the pool operation that reports failure, or ""
    const char* error;    // the QxException text, or "" for none
    const char* state;    // the state afterwards
    const char* calls;    // the pool operations, in order
  };
  const Row rows[] = {
      {"open", Start::kInitial, open, "", "", "Opened State",
       "Init, RunMaintainer"},
      {"open, Init fails", Start::kInitial, open, "Init",
       "SessionState::Open - cannot initialize connections pool",
       "Initial State", "Init"},
      {"re-open", Start::kOpened, open, "", "", "Opened State", "ReInit"},
      {"re-open, ReInit fails", Start::kOpened, open, "ReInit",
       "OpenedSessionState::Reopen - cannot reinit connections pool",
       "Opened State", "ReInit"},
      {"re-open while suspended", Start::kSuspended, open, "", "",
       "Suspended State", "ReInit"},
      {"open after close", Start::kClosed, open, "", "", "Opened State",
       "Init, RunMaintainer"},
      {"close, StopMaintainer fails", Start::kOpened, close, "StopMaintainer",
       "SessionState::Close - cannot close connections pool", "Closed State",
       "StopMaintainer"},
      {"close, Close fails", Start::kOpened, close, "Close",
       "SessionState::Close - cannot close connections pool", "Closed State",
       "StopMaintainer, Close"},
      {"close while suspended", Start::kSuspended, close, "", "",
       "Closed State", "StopMaintainer, Close, Wakeup"},
      {"suspend", Start::kOpened, suspend, "", "", "Suspended State",
       "Suspend"},
      {"suspend, Suspend fails", Start::kOpened, suspend, "Suspend",
       "OpenedSessionState::Close - cannot suspend connections pool",
       "Opened State", "Suspend"},
      {"suspend twice", Start::kSuspended, suspend, "", "", "Suspended State",
       ""},
      {"resume", Start::kSuspended, resume, "", "", "Opened State",
       "Wakeup, Resume"},
      {"resume, Resume fails", Start::kSuspended, resume, "Resume",
       "SuspendedSessionState::Resume error", "Opened State",
       "Wakeup, Resume"},
      {"resume while opened", Start::kOpened, resume, "", "", "Opened State",
       ""},
      {"close before open", Start::kInitial, close, "", "", "Initial State",
       ""},
      {"suspend before open", Start::kInitial, suspend, "", "",
       "Initial State", ""},
      {"resume before open", Start::kInitial, resume, "", "", "Initial State",
       ""},
      {"close after close", Start::kClosed, close, "", "", "Closed State", ""},
      {"suspend after close", Start::kClosed, suspend, "", "", "Closed State",
       ""},
      {"release before open", Start::kInitial, release, "",
       "Initial State: A session state doesn't allows to release connections",
       "Initial State", ""},
      {"release while opened", Start::kOpened, release, "", "",
       "Opened State", "Release"},
      {"release while suspended", Start::kSuspended, release, "", "",
       "Suspended State", "Release"},
      {"release after close", Start::kClosed, release, "", "", "Closed State",
       "CloseConnection"},
  };
  // Each row gets a new fixture and session, so no row's state or calls carry into the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fixture(row.start);
    // Set only after the fixture reached its start state, so only the operation under test meets
    // the failure.
    fixture.pool->failing = row.failing;
    std::string error;
    // Only QxException is caught. Any other exception escapes and fails the whole test, not just
    // the row.
    try {
      row.operation(*fixture.session);
    } catch (const base::QxException& e) {
      error = e.what();
    }
    EXPECT_EQ(row.error, error);
    EXPECT_EQ(row.state, fixture.State());
    EXPECT_EQ(row.calls, Joined(fixture.pool->calls));
  }
}

// With WaitForChange failing, a suspended session's Execute throws the wait error instead of
// lending a connection. When the wait succeeds, the state's AquireConnection throws QxNeedRecall,
// which tells its caller to try again.
TEST(SessionStateTableTest, SuspendedWaitThatFailsIsReportedAndTrueMeansCallAgain) {
  Fixture fixture(Start::kSuspended);
  fixture.pool->failing = "WaitForChange";
  test::TestProtocol protocol(8195, "held");
  try {
    fixture.session->Execute(&protocol, test::DeadlineIn(1000));
    FAIL() << "a suspended session lent a connection";
  } catch (const base::QxException& e) {
    EXPECT_STREQ(
        "SuspendedSessionState::AquireConnection - a waiting for a change of "
        "a state is failed",
        e.what());
  }
  // From here the wait succeeds, so the only outcome left is the recall request.
  fixture.pool->failing.clear();
  try {
    SessionStates().suspended->AquireConnection(*fixture.session,
                                                test::DeadlineIn(1000));
    FAIL() << "the suspended state lent a connection";
  } catch (const base::QxNeedRecall& e) {
    EXPECT_STREQ("function should be recalled", e.what());
  }
}

// Opened and suspended sessions pass the cancel to the pool and return true. Initial and closed
// ones return false without asking the pool for anything.
TEST(SessionStateTableTest, OnlyOpenedAndSuspendedSessionsCancelAWaitingThread) {
  struct Row {
    Start start;
    const QxSessionState* state;
    bool expected;
    const char* calls;
  };
  // The rows call each state object directly on a session that may be in a different state, so the
  // answer depends on the state called, not the session's own.
  const QxSessionStateTable& states = SessionStates();
  const Row rows[] = {
      {Start::kInitial, states.initial, false, ""},
      {Start::kOpened, states.opened, true, "CancelThread"},
      {Start::kSuspended, states.suspended, true, "CancelThread"},
      {Start::kClosed, states.closed, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state->GetName());
    Fixture fixture(row.start);
    EXPECT_EQ(row.expected, row.state->CancelThread(*fixture.session, 42));
    EXPECT_EQ(row.calls, Joined(fixture.pool->calls));
  }
}

// A failed close inside Destroy still moves the session to Closed State and throws, keeping the
// pool manager. A second Destroy from Closed State, with nothing failing, reaches Terminal State
// and drops the pool manager.
TEST(SessionStateTableTest, DestroyStopsAtClosedWhenTheCloseFails) {
  Fixture fixture(Start::kOpened);
  fixture.pool->failing = "StopMaintainer";
  try {
    SessionStates().opened->Destroy(*fixture.session);
    FAIL() << "a failed close did not stop the destruction";
  } catch (const base::QxException& e) {
    EXPECT_STREQ("SessionState::Close - cannot close connections pool",
                 e.what());
  }
  EXPECT_EQ("Closed State", fixture.State());
  // The pool manager survives the failed destruction, so the session can still be destroyed again.
  EXPECT_TRUE(fixture.session->PoolManager() != nullptr);

  fixture.pool->failing.clear();
  SessionStates().closed->Destroy(*fixture.session);
  EXPECT_EQ("Terminal State", fixture.State());
  EXPECT_TRUE(fixture.session->PoolManager() == nullptr);
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
