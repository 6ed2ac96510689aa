// QxMultiEvent on one thread: delivery rules, timeouts and log texts.
#include "base/qx_event.h"

#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "base/support/log_capture.h"

namespace quvex {
namespace base {
namespace {

// Wraps a bare code in a Value whose argument is int 0, the same argument type EventNone carries,
// so tests that only compare codes need no payload.
QxMultiEvent::Value Code(int code) { return QxMultiEvent::Value{code, boost::any(0)}; }

// Builds a deadline the given number of milliseconds from now; In(0) is already due, so a wait
// with it returns what is available or fails at once without blocking.
QxDeadline In(int ms) { return QxDeadline(QxTimeout(ms, QxTimeout::Milliseconds)); }

class QxMultiEventTest : public ::testing::Test {
 protected:
  void SetUp() override { IpcLog().SetLevel(kLogDebug); }

  // True when the wait times out at once (nothing available).
  static bool TimesOut(QxMultiEvent& event, const std::set<int>* codes) {
    try {
      // A null set selects plain Wait, which accepts any code; otherwise WaitFor limits delivery
      // to the given codes, so one helper probes both paths with the same zero deadline.
      if (codes != nullptr) {
        event.WaitFor(*codes, In(0));
      } else {
        event.Wait(In(0));
      }
    } catch (const QxTimedOut&) {
      return true;
    }
    // Reaching here means a value was delivered, which consumes a set value or marks a broadcast
    // as seen by this thread, so a false result changes the event's state.
    return false;
  }
};

TEST_F(QxMultiEventTest, SetValueIsTakenOnceThenTheWaitTimesOut) {
  QxMultiEvent event("E");
  event.Set(Code(257));
  EXPECT_EQ(257, event.Wait(kDeadlineInfinite).code);

  // The clock starts after the first Wait so that only the timed-out wait is measured; the 95 ms
  // floor below leaves 5 ms of slack under the 100 ms deadline.
  const boost::posix_time::ptime start = boost::posix_time::microsec_clock::universal_time();
  const QxDeadline deadline = In(100);
  try {
    event.Wait(deadline);
    FAIL() << "no timeout";
  } catch (const QxTimedOut& e) {
    // The expected text is built from the same deadline's ToString, because the message embeds the
    // deadline itself rather than the time waited.
    EXPECT_EQ("the 'E' event: timed out (deadline=" + deadline.ToString() + ")",
              std::string(e.what()));
  }
  const auto waited = boost::posix_time::microsec_clock::universal_time() - start;
  EXPECT_GE(waited.total_milliseconds(), 95);
}

TEST_F(QxMultiEventTest, OnlyTheLastSetValueIsDelivered) {
  QxMultiEvent event(std::string("E"));
  event.Set(Code(257));
  // The second Set replaces the first instead of queuing behind it, so 257 is lost and only 259
  // comes out.
  event.Set(Code(259));
  EXPECT_EQ(259, event.Wait(kDeadlineInfinite).code);
  EXPECT_TRUE(TimesOut(event, nullptr));
}

TEST_F(QxMultiEventTest, BroadcastComesFirstAndOncePerThread) {
  QxMultiEvent event("E");
  event.Broadcast(Code(257));
  event.Set(Code(259));
  // The pending broadcast is handed out before the set value, then the set value, and after both
  // nothing is left for this thread.
  EXPECT_EQ(257, event.Wait(kDeadlineInfinite).code);
  EXPECT_EQ(259, event.Wait(kDeadlineInfinite).code);
  EXPECT_TRUE(TimesOut(event, nullptr));
  // A new broadcast, even of the same code, is a new value.
  event.Broadcast(Code(257));
  EXPECT_EQ(257, event.Wait(kDeadlineInfinite).code);
  EXPECT_TRUE(TimesOut(event, nullptr));
}

TEST_F(QxMultiEventTest, UnacceptedValuesStayForOthers) {
  QxMultiEvent event("E");
  const std::set<int> cancel_ack = {262};
  event.Set(Code(257));
  // Only 262 is accepted, so the set 257 stays in place and the zero deadline expires.
  EXPECT_TRUE(TimesOut(event, &cancel_ack));
  event.Broadcast(Code(261));
  EXPECT_TRUE(TimesOut(event, &cancel_ack));
  // Neither was consumed nor marked as received.
  const std::set<int> both = {257, 261};
  // With both codes accepted, the broadcast 261 comes out before the set 257, the same
  // broadcast-first order as in the previous test.
  EXPECT_EQ(261, event.WaitFor(both, kDeadlineInfinite).code);
  EXPECT_EQ(257, event.WaitFor(both, kDeadlineInfinite).code);
}

TEST_F(QxMultiEventTest, ArgumentTravelsWithTheValue) {
  QxMultiEvent event("E");
  // The argument is a boost::any, so the reader must any_cast to the exact stored type; here
  // 12345ul is read back as unsigned long.
  event.Broadcast(QxMultiEvent::Value{261, boost::any(12345ul)});
  const QxMultiEvent::Value v = event.Wait(kDeadlineInfinite);
  EXPECT_EQ(261, v.code);
  EXPECT_EQ(12345ul, boost::any_cast<unsigned long>(v.argument));
  EXPECT_EQ(0, boost::any_cast<int>(EventNone.argument));
  // Code 1 is what blocked waiters receive when the event is destroyed, as the multi-thread
  // destruction test checks.
  EXPECT_EQ(1, EventDestroy.code);
  EXPECT_EQ(2, EventReserved.code);
  EXPECT_TRUE(kEventEmptyArg.empty());
}

// A deadline already behind us: an available value is still returned, and
// without one the wait fails at once, reporting that no time was left.
TEST_F(QxMultiEventTest, PassedDeadline) {
  test_support::SyslogCapture capture;
  QxMultiEvent event("E");
  QxDeadline passed(QxTimeout(0, QxTimeout::Milliseconds));
  // A zero timeout gives now, and subtracting two seconds leaves a defined time already in the
  // past, unlike the undefined infinite deadline.
  passed -= QxTimeout(2, QxTimeout::Seconds);
  event.Set(Code(257));
  // An available value is returned even though the deadline has passed.
  EXPECT_EQ(257, event.Wait(passed).code);
  const boost::posix_time::ptime start = boost::posix_time::microsec_clock::universal_time();
  EXPECT_THROW(event.Wait(passed), QxTimedOut);
  // Under two seconds shows the wait neither ran for the deadline's distance from now nor without
  // a limit.
  EXPECT_LT((boost::posix_time::microsec_clock::universal_time() - start).total_seconds(), 2);
  // The logged wait is 0 ms, so the time left was clamped to zero rather than going negative.
  EXPECT_TRUE(capture.HasLineEndingWith("the 'E' event has been timed out (wait for = 0 ms)"));
}

TEST_F(QxMultiEventTest, LogTexts) {
  test_support::SyslogCapture capture;
  {
    QxMultiEvent event("PoolManager::GMultiEvent");
    event.Set(Code(257));
    event.Wait(kDeadlineInfinite);
    event.Broadcast(Code(257));
    event.Wait(kDeadlineInfinite);
    // Code -1 is printed as 0xffffffff, its unsigned 32-bit hex form.
    event.Set(Code(-1));
    event.Wait(kDeadlineInfinite);
  }
  // The deleted line is written by the destructor, which is why the event lives in its own scope
  // above.
  const char* expected[] = {
      "the 'PoolManager::GMultiEvent' event has been created",
      "the 'PoolManager::GMultiEvent' event has been set with value = 0x101",
      "the 'PoolManager::GMultiEvent' event has been received with value=0x101",
      "the 'PoolManager::GMultiEvent' event has been broadcasted with value = 0x101",
      "the broadcast'PoolManager::GMultiEvent' event has been received with value=0x101",
      "the 'PoolManager::GMultiEvent' event has been set with value = 0xffffffff",
      "the 'PoolManager::GMultiEvent' event has been deleted",
  };
  for (const char* line : expected) {
    EXPECT_TRUE(capture.HasLineEndingWith(line)) << line;
  }
  // Nothing is built or written when DEBUG is off on the channel.
  capture.Clear();
  // At INFO the created, set and deleted lines are all below the channel's level, so the capture
  // must stay empty.
  IpcLog().SetLevel(kLogInfo);
  {
    QxMultiEvent quiet("Q");
    quiet.Set(Code(257));
  }
  EXPECT_TRUE(capture.Texts().empty());
}

}  // namespace
}  // namespace base
}  // namespace quvex
