// Balanced connections shared by many sending threads while the set is
// reloaded: a held request must keep its session, and no send may see a
// half-built set.
#include "ipc/protocols/balanced_connections.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/protocols/scan_proto.h"
#include "protocols/support/scan_test_support.h"
#include "protocols/support/standin_process.h"

namespace quvex {
namespace ipc {
namespace {

using base::QxTimeout;
using test_support::kSystemScanOptions;
using test_support::ScopedEnv;
using test_support::StandinProcess;
using test_support::TestScanConf;

// One set of connection settings, shared by every Init in this file.
const ConnSettings kSettings(1, 0, 60, false);

// True when the scan succeeded and was clean.
bool ScanClean(BalancedConnections& set, const std::string& body) {
  // Each call builds its own configuration and protocol object, so concurrent callers share only
  // the set. Any exception becomes false, so a failed send is counted by the caller instead of
  // escaping the thread, which would end the process.
  TestScanConf conf;
  ScanProto proto(&conf, kSystemScanOptions);
  proto.SetBody(body.data(), static_cast<int>(body.size()));
  try {
    set.Send(proto, QxTimeout(30, QxTimeout::Seconds));
  } catch (const std::exception&) {
    return false;
  }
  return proto.IsClean();
}

bool WaitForRequests(const StandinProcess& standin, std::size_t count) {
  for (int i = 0; i < 400; ++i) {
    if (standin.Requests().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(BalancedConcurrency, ReloadWhileASendWaitsInsideTheScanner) {
  ScopedEnv env("QX_CONNECT_TIMEOUT", "5");
  StandinProcess::Config slow;
  // Replies to a body of @SLOW@ are delayed by 1500 ms, so the held request is still inside
  // scanner a while both reloads run.
  slow.rules = {"@SLOW@ delay_ms=1500"};
  StandinProcess a(slow), b;
  BalancedConnections set("quvexd");
  set.Init({a.UnixSpec() + " 1"}, kSettings);

  std::atomic<bool> held_ok{false};
  std::thread held([&] { held_ok = ScanClean(set, "@SLOW@"); });
  // The reloads start only once a holds the request. Otherwise they could happen before the
  // session to a is in use.
  ASSERT_TRUE(WaitForRequests(a, 1)) << "the held request never reached the scanner";
  // The set changes under the held request; its session must stay usable.
  set.Init({b.UnixSpec() + " 1"}, kSettings);
  // a comes back with weight 0, which makes it a backup. A new scan can therefore reach only b.
  set.Init({b.UnixSpec() + " 1", a.UnixSpec() + " 0"}, kSettings);
  held.join();
  EXPECT_TRUE(held_ok);

  // The fresh scan must go to b. a's count stays at the one held request.
  EXPECT_TRUE(ScanClean(set, "clean"));
  EXPECT_EQ(1u, b.Requests().size());
  EXPECT_EQ(1u, a.Requests().size());
}

TEST(BalancedConcurrency, ManySendersDuringRepeatedReloads) {
  ScopedEnv env("QX_CONNECT_TIMEOUT", "5");
  StandinProcess a, b;
  BalancedConnections set("quvexd");
  const std::vector<std::vector<std::string>> sets = {
      {a.UnixSpec() + " 2", b.UnixSpec() + " 1"},
      {b.UnixSpec() + " 1"},
      {a.UnixSpec() + " 1", b.UnixSpec() + " 0"},
      {a.UnixSpec() + " 2", b.UnixSpec() + " 1"},
  };
  set.Init(sets[0], kSettings);
  constexpr int kThreads = 4;
  constexpr int kScansPerThread = 15;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kScansPerThread; ++i) {
        if (!ScanClean(set, "clean")) ++failures;
      }
    });
  }
  std::thread reloader([&] {
    // The reloader stops after 12 rounds, or earlier once the senders finish. round % 4 cycles
    // through the sets, skipping sets[0] on the first round because Init already used it.
    for (int round = 1; round <= 12 && !done; ++round) {
      set.Init(sets[round % sets.size()], kSettings);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& sender : senders) sender.join();
  done = true;
  reloader.join();
  EXPECT_EQ(0, failures.load());
  // failures is 0, so every scan succeeded. A total equal to the scan count shows no scan was also
  // delivered to a second scanner.
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kScansPerThread),
            a.Requests().size() + b.Requests().size());
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
