// The exception family: message texts, the kept error number, the class tree.
#include "base/qx_exception.h"

#include <cstring>
#include <stdlib.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "base/qx_time.h"
#include "base/qx_timeout.h"

namespace quvex {
namespace base {
namespace {

TEST(QxExceptionTest, Messages) {
  // Each pair holds the actual what() text first and the expected text second; the canceled family
  // appends ': thread has been canceled' to its context, even an empty one, and only the default
  // constructor drops the colon.
  const std::pair<std::string, std::string> cases[] = {
      {QxException("plain text").what(), "plain text"},
      {QxParameterError("Timeout::AsUnit", "Unit", "7").what(),
       "Timeout::AsUnit: the 'Unit' parameter contains invalid value '7'"},
      {QxParameterError("QdpUnit::Push", "connection").what(),
       "QdpUnit::Push: the 'connection' parameter is invalid"},
      {QxThreadCanceled("Maintain").what(), "Maintain: thread has been canceled"},
      {QxThreadCanceled("").what(), ": thread has been canceled"},
      {QxThreadCanceled().what(), "thread has been canceled"},
      {QxSessionClosed().what(), "session has been closed: thread has been canceled"},
      {QxSessionDestroyed("TerminalSessionState").what(),
       "TerminalSessionStatesession has been deleted: thread has been canceled"},
      {QxNeedRecall("function should be recalled").what(), "function should be recalled"},
      {QxTimedOut("read", QxTimeout(1500, QxTimeout::Milliseconds)).what(),
       "a waiting of read: timed out (timeout= 1 s 500 ms)"},
      {QxTimedOut("read", kTimeoutInfinite).what(), "a waiting of read: timed out (timeout=inf)"},
      {QxTimedOut("op", boost::posix_time::milliseconds(61500)).what(),
       "a waiting of op: timed out (timeout=00:01:01.500000)"},
      {QxTimedOut("op", boost::posix_time::seconds(3)).what(),
       "a waiting of op: timed out (timeout=00:00:03)"},
  };
  // A timeout given as a boost duration is printed in the duration's own hh:mm:ss form, not the
  // millisecond form.
  for (const auto& c : cases) EXPECT_EQ(c.second, c.first);
}

TEST(QxExceptionTest, DeadlineFormHasNoPrefix) {
  // The deadline text depends on the process's time zone, so TZ is forced to UTC and later
  // restored, by unsetenv when it was unset before.
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 5000000 ns is 5 ms after the epoch, printed as '.5' because the fraction is shown in
  // milliseconds without zero padding.
  const QxTimedOut e("the 'E' event", QxTime(TimeValue{0, 5000000}));
  EXPECT_STREQ("the 'E' event: timed out (deadline=1970-01-01 00:00:00.5)", e.what());
  const QxTimedOut d("x", kDeadlineInfinite);
  // The infinite deadline prints as its stored undefined value of -1 seconds, one second before
  // the epoch.
  EXPECT_STREQ("x: timed out (deadline=1969-12-31 23:59:59.0)", d.what());
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(QxExceptionTest, SystemErrorKeepsTheNumber) {
  // GetErrno returns the number given, and what() puts it in brackets between the context and
  // strerror's text.
  const QxSystemError e("bind", 98);
  EXPECT_EQ(98, e.GetErrno());
  EXPECT_EQ(std::string("bind: [98] ") + strerror(98), e.what());
  const QxSystemError neg("x", -3);
  EXPECT_EQ(-3, neg.GetErrno());
  // For a negative number only the prefix is checked, since strerror's text for it depends on the
  // platform.
  EXPECT_EQ(0, std::string(neg.what()).find("x: [-3] "));
  // A copy keeps both (a caught exception is copied and thrown again).
  const QxSystemError copy = e;
  EXPECT_EQ(98, copy.GetErrno());
  EXPECT_STREQ(e.what(), copy.what());
}

// Throws the object by value and reports whether a handler for Caught matches, which happens when
// Caught is the thrown type or a public base of it; any other exception becomes false instead of
// escaping.
template <typename Caught, typename Thrown>
bool Catches(const Thrown& thrown) {
  try {
    throw thrown;
  } catch (const Caught&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST(QxExceptionTest, ClassTree) {
  EXPECT_TRUE(Catches<QxThreadCanceled>(QxSessionClosed()));
  EXPECT_TRUE(Catches<QxThreadCanceled>(QxSessionDestroyed("p")));
  // QxNeedRecall sits beside QxThreadCanceled, not under it, so cancellation handlers do not
  // swallow it.
  EXPECT_FALSE(Catches<QxThreadCanceled>(QxNeedRecall("r")));
  EXPECT_TRUE(Catches<QxException>(QxSystemError("w", 1)));
  EXPECT_TRUE(Catches<QxException>(QxTimedOut("w", kTimeoutNowait)));
  EXPECT_TRUE(Catches<QxException>(QxParameterError("w", "p")));
  EXPECT_TRUE(Catches<QxException>(QxNeedRecall("r")));
  // A handler for std::logic_error also stops the session exceptions.
  EXPECT_TRUE(Catches<std::logic_error>(QxSessionDestroyed("p")));
  // A plain QxException is not caught by a handler for one of its derived types.
  EXPECT_FALSE(Catches<QxTimedOut>(QxException("e")));
}

}  // namespace
}  // namespace base
}  // namespace quvex
