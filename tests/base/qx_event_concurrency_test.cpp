// QxMultiEvent across threads: a set value reaches one consumer, a broadcast
// reaches every thread once, and destroying an event with blocked waiters
// releases them (code 1) without the destructor freeing what they still use.
#include "base/qx_event.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "base/support/eventually.h"

namespace quvex {
namespace base {
namespace {

using test_support::Eventually;

QxMultiEvent::Value Code(int code) { return QxMultiEvent::Value{code, boost::any(0)}; }

class QxMultiEventThreadsTest : public ::testing::Test {
 protected:
  // The debug lines would dominate the run time; the texts are checked in
  // the single-thread tests.
  void SetUp() override { IpcLog().SetLevel(kLogInfo); }
  void TearDown() override {
    for (auto& t : m_threads) t.join();
  }
  template <typename Body>
  void Spawn(Body body) {
    m_threads.emplace_back(body);
  }

  std::vector<boost::thread> m_threads;
};

// Each Set is taken by exactly one of several blocked consumers; destroying
// the event then releases the rest with code 1.
TEST_F(QxMultiEventThreadsTest, SetValueReachesExactlyOneConsumer) {
  const int kConsumers = 4;
  const int kRounds = 50;
  std::unique_ptr<QxMultiEvent> event(new QxMultiEvent("Pool"));
  std::atomic<int> delivered(0), destroyed(0), other(0);
  for (int i = 0; i < kConsumers; ++i) {
    Spawn([&] {
      for (;;) {
        const int code = event->Wait(kDeadlineInfinite).code;
        if (code == 1) {
          ++destroyed;
          return;
        }
        if (code == 259) {
          ++delivered;
        } else {
          ++other;
        }
      }
    });
  }
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_TRUE(Eventually([&] { return event->Waiters() == kConsumers; }));
    event->Set(Code(259));
    ASSERT_TRUE(Eventually([&] { return delivered.load() == round; }));
  }
  ASSERT_TRUE(Eventually([&] { return event->Waiters() == kConsumers; }));
  event.reset();
  EXPECT_EQ(kRounds, delivered.load());
  EXPECT_EQ(0, other.load());
  for (auto& t : m_threads) t.join();
  m_threads.clear();
  EXPECT_EQ(kConsumers, destroyed.load());
}

// A broadcast reaches each waiting thread once, and a thread that comes late
// still gets it once; the next wait of each blocks until its deadline.
TEST_F(QxMultiEventThreadsTest, BroadcastReachesEveryThreadOnce) {
  QxMultiEvent event("Pool");
  std::atomic<int> received(0), timed_out(0), wrong(0);
  auto waiter = [&] {
    if (event.Wait(kDeadlineInfinite).code != 257) ++wrong;
    ++received;
    try {
      event.Wait(QxDeadline(QxTimeout(200, QxTimeout::Milliseconds)));
      ++wrong;
    } catch (const QxTimedOut&) {
      ++timed_out;
    }
  };
  for (int i = 0; i < 3; ++i) Spawn(waiter);
  ASSERT_TRUE(Eventually([&] { return event.Waiters() == 3; }));
  event.Broadcast(Code(257));
  ASSERT_TRUE(Eventually([&] { return timed_out.load() == 3; }));
  Spawn(waiter);  // starts after the broadcast
  ASSERT_TRUE(Eventually([&] { return timed_out.load() == 4; }));
  EXPECT_EQ(4, received.load());
  EXPECT_EQ(0, wrong.load());
}

// A thread whose accepted codes exclude the broadcast neither receives it nor
// is marked; a set value it does accept wakes it.
TEST_F(QxMultiEventThreadsTest, BroadcastOfAnotherCodeDoesNotWakeAWaiterForGood) {
  QxMultiEvent event("Ack");
  std::atomic<int> got(0);
  Spawn([&] { got = event.WaitFor({262}, kDeadlineInfinite).code; });
  ASSERT_TRUE(Eventually([&] { return event.Waiters() == 1; }));
  event.Broadcast(Code(261));
  // It woke, found nothing it accepts and blocks again.
  ASSERT_TRUE(Eventually([&] { return event.Waiters() == 1; }));
  EXPECT_EQ(0, got.load());
  event.Set(Code(262));
  ASSERT_TRUE(Eventually([&] { return got.load() == 262; }));
  EXPECT_EQ(261, event.Wait(kDeadlineInfinite).code);
}

// Destruction with blocked waiters, repeated so that the sanitizers see the
// waiters' last steps race with the end of the destructor.
TEST_F(QxMultiEventThreadsTest, DestructionReleasesBlockedWaiters) {
  for (int round = 0; round < 30; ++round) {
    std::unique_ptr<QxMultiEvent> event(new QxMultiEvent("Doomed"));
    std::atomic<int> codes_seen(0), ones(0);
    std::vector<boost::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&] {
        const QxMultiEvent::Value v = event->WaitFor({262}, kDeadlineInfinite);
        if (v.code == 1) ++ones;
        ++codes_seen;
      });
    }
    // A third one waits with a deadline: it too must leave with code 1.
    waiters.emplace_back([&] {
      const QxMultiEvent::Value v =
          event->Wait(QxDeadline(QxTimeout(60, QxTimeout::Seconds)));
      if (v.code == 1) ++ones;
      ++codes_seen;
    });
    ASSERT_TRUE(Eventually([&] { return event->Waiters() == 3; }));
    event.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(3, codes_seen.load());
    EXPECT_EQ(3, ones.load());
  }
}

}  // namespace
}  // namespace base
}  // namespace quvex
