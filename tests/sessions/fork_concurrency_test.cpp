// fork() while other threads run exchanges: the parent goes on unharmed, and
// a forked child starts from a clean I/O runner and fresh sessions.
//
// ThreadSanitizer cannot run threads in the child of a multi-threaded
// process, and the allocator of AddressSanitizer takes no care of fork: a
// child may wait for ever on an allocator lock that a thread of the parent
// held at the fork (glibc's malloc, which the programs use, does). So the
// forks under load run in the normal build only; a single fork runs in the
// AddressSanitizer build too.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "ipc/sessions/qx_client_session.h"
#include "sessions/support/session_helpers.h"
#include "sessions/support/test_protocol.h"
#include "sessions/support/test_server.h"

namespace quvex {
namespace ipc {
namespace {

using test::DeadlineIn;
using test::TestProtocol;
using test::TestServer;

constexpr int kId = 8213;
const char kInherited[] = "belongs to the process this one was forked from";

// A session that is the only owner of its pool, as in the programs.
std::shared_ptr<QxClientSession> OpenSession(const std::string& spec, const ConnSettings& settings) {
  return test::OpenClientSession(spec, settings).session;
}

// One exchange; empty when the reply was the message's own, else what went
// wrong.
std::string Exchange(QxClientSession& session, const std::string& message, int ms) {
  try {
    TestProtocol protocol(kId, message);
    if (!session.Execute(&protocol, DeadlineIn(ms))) return message + ": failed";
    if (protocol.Reply() != "re:" + message) return message + ": got " + protocol.Reply();
    return "";
  } catch (const std::exception& e) {
    return message + ": " + e.what();
  }
}

// Waits for a child for at most `seconds`; kills a child that is not done by
// then. Empty when it exited with 0, else how it ended.
std::string Reap(pid_t child, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 100; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
      if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
      return "signal " + std::to_string(WTERMSIG(status));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return "hung";
}

// What a child finds out; its exit status carries one bit per failed check.
enum ChildFailure {
  kInheritedExecuteWorked = 1,
  kInheritedCloseFailed = 2,
  kNewSessionFailed = 4,
  kUnexpectedException = 8,
};

// In the child: the session opened by the parent refuses an exchange at
// once, closes and goes away without waiting for anything; a session of its
// own works, also with waits handed to the child's runner.
int ChildChecks(std::shared_ptr<QxClientSession>& inherited, const std::string& spec) {
  int failures = 0;
  try {
    TestProtocol protocol(kId, "child");
    try {
      inherited->Execute(&protocol, DeadlineIn(5000));
      failures |= kInheritedExecuteWorked;
    } catch (const base::QxException& e) {
      if (std::string(e.what()).find(kInherited) == std::string::npos) failures |= kInheritedExecuteWorked;
    }
    if (!inherited->Close()) failures |= kInheritedCloseFailed;
    inherited.reset();  // must neither join the parent's threads nor wait for them

    std::shared_ptr<QxClientSession> own = OpenSession(spec, ConnSettings(1, 2, 30));
    const std::string problem = Exchange(*own, "kid", 5000);
    if (!problem.empty()) {
      std::fprintf(stderr, "child: %s\n", problem.c_str());
      failures |= kNewSessionFailed;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child: %s\n", e.what());
    failures |= kUnexpectedException;
  }
  return failures;
}

// gcc names its sanitizers with macros; clang 14 tells them only through __has_feature.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QX_UNDER_A_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_UNDER_A_SANITIZER 1
#endif
#endif

TEST(ForkUnderLoad, ChildrenStartCleanAndEveryParentExchangeGetsItsOwnReply) {
#if defined(QX_UNDER_A_SANITIZER)
  GTEST_SKIP() << "the sanitizers' runtimes are not safe across a fork under load";
#endif
  // A slow server makes every wait go to the runner; a fast one keeps
  // exchanges on the callers' threads.
  TestServer slow(kId);
  slow.SetReplyDelay(std::chrono::milliseconds(25));
  TestServer fast(kId);
  std::shared_ptr<QxClientSession> to_slow = OpenSession(slow.Spec(), ConnSettings(2, 8, 30));
  std::shared_ptr<QxClientSession> to_fast = OpenSession(fast.Spec(), ConnSettings(2, 8, 30));

  std::atomic<bool> stop(false);
  std::atomic<int> exchanges(0);
  std::mutex problems_lock;
  std::vector<std::string> problems;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    QxClientSession* session = (w % 2 == 0) ? to_slow.get() : to_fast.get();
    workers.emplace_back([&, session, w] {
      for (int n = 0; !stop; ++n) {
        const std::string problem = Exchange(*session, "w" + std::to_string(w) + "-" + std::to_string(n), 10000);
        ++exchanges;
        if (!problem.empty()) {
          std::lock_guard<std::mutex> lock(problems_lock);
          problems.push_back(problem);
        }
      }
    });
  }

  // Forks at scattered moments, a few children at a time.
  std::vector<std::string> children;
  for (int batch = 0; batch < 8; ++batch) {
    std::vector<pid_t> running;
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds((batch + i) % 4));
      const pid_t child = ::fork();
      if (child == 0) ::_exit(ChildChecks(to_slow, slow.Spec()));
      if (child > 0) running.push_back(child);
    }
    for (pid_t child : running) {
      const std::string ended = Reap(child, 30);
      if (!ended.empty()) children.push_back("child " + std::to_string(child) + ": " + ended);
    }
  }
  stop = true;
  for (std::thread& worker : workers) worker.join();

  EXPECT_TRUE(children.empty()) << ::testing::PrintToString(children);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_GT(exchanges.load(), 0);
}

// A child closing the session it inherited (as a destructor would): Close
// returns, and the connection the parent keeps in its pool is left alone, so
// the parent's next exchange runs on it.
TEST(ForkUnderLoad, InTheChildCloseForgetsTheParentsConnections) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot run threads in a forked child";
#endif
  TestServer server(kId);
  std::shared_ptr<QxClientSession> session = OpenSession(server.Spec(), ConnSettings(1, 1, 30));
  ASSERT_EQ("", Exchange(*session, "before", 5000));
  ASSERT_EQ(1, server.OpenClients());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    try {
      if (!session->Close()) failures |= kInheritedCloseFailed;
      if (Exchange(*session, "after close", 5000).find(kInherited) == std::string::npos) {
        failures |= kInheritedExecuteWorked;
      }
      session.reset();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      failures |= kUnexpectedException;
    }
    ::_exit(failures);
  }
  EXPECT_EQ("", Reap(child, 30));
  EXPECT_EQ("", Exchange(*session, "after the child", 5000));
  EXPECT_EQ(1, server.OpenClients());
  EXPECT_EQ(2, server.Requests());
}

// How the daemon forks when it daemonises: IPC quiesced first (sessions
// closed), then opened again in the child, with a new maintain thread.
TEST(ForkUnderLoad, ASessionClosedBeforeTheForkOpensAgainInTheChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot run threads in a forked child";
#endif
  TestServer server(kId);
  std::shared_ptr<QxClientSession> session = OpenSession(server.Spec(), ConnSettings(1, 2, 30));
  ASSERT_EQ("", Exchange(*session, "before", 5000));
  ASSERT_TRUE(session->Close());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    try {
      session->Open(server.Spec(), ConnSettings(1, 2, 30));
      if (!Exchange(*session, "in the child", 5000).empty()) failures |= kNewSessionFailed;
      session.reset();  // the child's own maintain thread is joined
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      failures |= kUnexpectedException;
    }
    ::_exit(failures);
  }
  EXPECT_EQ("", Reap(child, 30));
  ASSERT_TRUE(session->Open(server.Spec(), ConnSettings(1, 2, 30)));
  EXPECT_EQ("", Exchange(*session, "after", 5000));
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
