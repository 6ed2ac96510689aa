// QxControl across threads: senders wake a thread that sleeps in poll(), and
// every command arrives once, in each sender's order.
#include "base/qx_control.h"

#include <poll.h>

#include <atomic>
#include <map>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/qx_log.h"

namespace quvex {
namespace base {
namespace {

constexpr int kStop = 0x101;

TEST(QxControlThreadsTest, SendersWakeThePoller) {
  IpcLog().SetLevel(kLogInfo);
  const int kSenders = 3;
  const int kPerSender = 200;
  QxControl control("T PoolManager::GControl");
  std::vector<int> received;
  std::atomic<bool> poll_timed_out(false);

  // The poller: like a maintain thread, it sleeps in poll() until the pipe
  // says a command is there. A generous limit keeps a lost wake-up from
  // hanging the test.
  boost::thread poller([&] {
    for (;;) {
      struct pollfd entry = {control.ReadDescriptor(), POLLIN, 0};
      if (poll(&entry, 1, 20000) != 1) {
        poll_timed_out = true;
        return;
      }
      const int code = control.Read();
      if (code == kStop) return;
      received.push_back(code);
    }
  });
  std::vector<boost::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&control, s] {
      // Codes differ between senders and between consecutive sends, so none
      // is folded.
      for (int i = 0; i < kPerSender; ++i) control.Send(0x1000 * (s + 1) + i);
    });
  }
  for (auto& t : senders) t.join();
  control.Send(kStop);
  poller.join();

  ASSERT_FALSE(poll_timed_out.load());
  ASSERT_EQ(static_cast<size_t>(kSenders * kPerSender), received.size());
  std::map<int, int> next;  // sender -> next expected index
  for (int code : received) {
    const int sender = code / 0x1000;
    EXPECT_EQ(next[sender], code % 0x1000) << std::hex << code;
    next[sender] = code % 0x1000 + 1;
  }
  EXPECT_THROW(control.Read(), QxThreadCanceled);
}

// Identical requests in a burst are folded while they are the newest queued
// command, so the poller wakes far fewer times than there were sends, and at
// least once after the last of them.
TEST(QxControlThreadsTest, BurstOfIdenticalCommandsIsFolded) {
  IpcLog().SetLevel(kLogInfo);
  QxControl control("B");
  std::vector<boost::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&control] {
      for (int i = 0; i < 100; ++i) control.Send(0x102);
    });
  }
  for (auto& t : senders) t.join();
  // Nobody read meanwhile: all 400 sends folded into one command.
  struct pollfd entry = {control.ReadDescriptor(), POLLIN, 0};
  ASSERT_EQ(1, poll(&entry, 1, 0));
  EXPECT_EQ(0x102, control.Read());
  EXPECT_EQ(0, poll(&entry, 1, 0));
}

}  // namespace
}  // namespace base
}  // namespace quvex
