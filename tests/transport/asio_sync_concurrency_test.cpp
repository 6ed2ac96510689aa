// Synchronous operations with deadlines over real socket pairs: every
// outcome of run_op, the periodical calls between the one-second slices, and
// the races between a completion and its deadline.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "base/timeout_if.h"
#include "ipc/transport/connection.h"
#include "ipc/transport/io_service_runner.h"
#include "ipc/transport/qx_asio_sync.h"
#include "transport/support/transport_fixtures.h"

namespace quvex {
namespace ipc {
namespace {

using boost::system::error_code;
using transport_test::Fd;
using transport_test::Stopwatch;

const asio_sync::timeout_duration_t kSecond = boost::posix_time::seconds(1);
const asio_sync::timeout_duration_t kNoDeadline = boost::posix_time::pos_infin;

boost::posix_time::time_duration Ms(int ms) { return boost::posix_time::milliseconds(ms); }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class RunOp : public ::testing::Test {
 protected:
  RunOp() {
    Fd mine;
    transport_test::MakeSocketPair(mine, m_peer);
    m_descriptor.reset(new boost::asio::posix::stream_descriptor(m_runner->GetService(), mine.Release()));
  }
  ~RunOp() override {
    if (m_writer.joinable()) m_writer.join();
  }

  // Writes `data` to the peer end after `ms` milliseconds, from another thread.
  void WriteLater(int ms, std::string data) {
    m_writer = std::thread([this, ms, data] {
      SleepMs(ms);
      ASSERT_EQ(static_cast<ssize_t>(data.size()), ::write(m_peer.Get(), data.data(), data.size()));
    });
  }

  error_code Read(char* buffer, std::size_t size, asio_sync::timeout_duration_t timeout,
                  const asio_sync::periodical_func_t& periodical = asio_sync::periodical_func_t()) {
    error_code result(12345, boost::system::generic_category());
    asio_sync::run_op(result, *m_descriptor, asio_sync::op_read(boost::asio::buffer(buffer, size)), timeout,
                      periodical, kSecond);
    return result;
  }

  std::shared_ptr<io_service_runner_t> m_runner = io_service_runner_t::Make();
  Fd m_peer;
  std::unique_ptr<boost::asio::posix::stream_descriptor> m_descriptor;
  std::thread m_writer;
};

const error_code kTimedOut(ETIMEDOUT, boost::system::system_category());
const error_code kAborted(ECANCELED, boost::system::system_category());

TEST_F(RunOp, OperationCompletesFirst) {
  ASSERT_EQ(4, ::write(m_peer.Get(), "data", 4));
  char buffer[4];
  EXPECT_EQ(error_code(), Read(buffer, 4, boost::posix_time::seconds(5)));
  EXPECT_EQ(0, std::memcmp(buffer, "data", 4));
}

TEST_F(RunOp, DeadlineFirstIsETIMEDOUTAndCancelsTheRead) {
  Stopwatch clock;
  char buffer[4];
  EXPECT_EQ(kTimedOut, Read(buffer, 4, Ms(200)));
  EXPECT_GE(clock.Seconds(), 0.19);
  // The read was cancelled: data written now is there for the next call.
  ASSERT_EQ(4, ::write(m_peer.Get(), "next", 4));
  EXPECT_EQ(error_code(), Read(buffer, 4, boost::posix_time::seconds(5)));
  EXPECT_EQ(0, std::memcmp(buffer, "next", 4));
}

// The cancel and the close are posted to the runner from the periodical
// function, which the waiting thread calls only after it has started the read:
// posted any earlier, they would find no read to end, and the read would wait
// for its deadline or for ever.
TEST_F(RunOp, CancelledFromOutsideIsOperationAbortedNotTimeout) {
  const std::function<void()> cancel = [this] { m_descriptor->cancel(); };
  const std::function<void()> close = [this] { m_descriptor->close(); };
  const struct {
    asio_sync::timeout_duration_t timeout;
    std::function<void()> end;
  } cases[] = {{kNoDeadline, cancel}, {boost::posix_time::seconds(30), cancel},
               {boost::posix_time::seconds(30), close}};
  for (const auto& c : cases) {
    bool posted = false;
    const asio_sync::periodical_func_t post_once = [&] {
      if (!posted) boost::asio::post(m_runner->GetService(), c.end);
      posted = true;
    };
    error_code result(12345, boost::system::generic_category());
    char buffer[4];
    asio_sync::run_op(result, *m_descriptor, asio_sync::op_read(boost::asio::buffer(buffer)), c.timeout,
                      post_once, kSecond, Ms(100));
    EXPECT_EQ(kAborted, result) << boost::posix_time::to_simple_string(c.timeout);
  }
}

TEST_F(RunOp, ZeroTimeoutIsADeadlineNow) {
  char buffer[4];
  EXPECT_EQ(kTimedOut, Read(buffer, 4, Ms(0)));
  // With the data there, the completion may win; a success is a whole read.
  ASSERT_EQ(4, ::write(m_peer.Get(), "zero", 4));
  const error_code result = Read(buffer, 4, Ms(0));
  EXPECT_TRUE(result == error_code() || result == kTimedOut) << result;
  if (!result) {
    EXPECT_EQ(0, std::memcmp(buffer, "zero", 4));
  }
}

TEST_F(RunOp, InfiniteTimeoutWaitsAndCallsThePeriodicalFunction) {
  int calls = 0;
  WriteLater(1300, "late");
  char buffer[4];
  EXPECT_EQ(error_code(), Read(buffer, 4, kNoDeadline, [&] { ++calls; }));
  EXPECT_EQ(0, std::memcmp(buffer, "late", 4));
  EXPECT_GE(calls, 1);
}

TEST_F(RunOp, EndOfStreamAndEmptyBuffers) {
  char buffer[4];
  EXPECT_EQ(error_code(), Read(buffer, 0, Ms(0)));
  EXPECT_EQ(error_code(), Read(buffer, 0, kNoDeadline));
  ASSERT_EQ(2, ::write(m_peer.Get(), "ab", 2));
  m_peer.Reset();
  const error_code eof = Read(buffer, 4, boost::posix_time::seconds(5));
  EXPECT_EQ(boost::asio::error::eof, eof);
  EXPECT_EQ(2, eof.value());
  EXPECT_EQ(boost::asio::error::get_misc_category(), eof.category());
}

// Whenever the data comes (a loaded machine may delay its writer past the
// first second), no call is made before that second has passed.
TEST_F(RunOp, NoPeriodicalCallWithinTheFirstSecond) {
  std::vector<double> calls;
  WriteLater(300, "soon");
  Stopwatch clock;
  char buffer[4];
  EXPECT_EQ(error_code(), Read(buffer, 4, boost::posix_time::seconds(30), [&] { calls.push_back(clock.Seconds()); }));
  for (const double at : calls) EXPECT_GE(at, 0.99);
}

TEST_F(RunOp, ABlockingPeriodicalFunctionDelaysTheReturnButNotTheResult) {
  int calls = 0;
  WriteLater(1500, "done");
  Stopwatch clock;
  char buffer[4];
  // The deadline passes while the function blocks; the read had completed
  // before, so its result stands.
  EXPECT_EQ(error_code(), Read(buffer, 4, Ms(2500), [&] {
              if (++calls == 1) SleepMs(2500);
            }));
  EXPECT_GE(clock.Seconds(), 3.3);
  EXPECT_EQ(1, calls);
}

// A caller that has waited part of the first period itself passes the rest:
// the first call comes after that rest, the next ones a whole period apart.
TEST_F(RunOp, TheFirstSliceCanBeShorter) {
  int calls = 0;
  Stopwatch clock;
  double at[2] = {0, 0};
  char buffer[4];
  error_code result(12345, boost::system::generic_category());
  // Calls at 0.3 s and 1.3 s; the data is written at the second, which ends
  // the read.
  asio_sync::run_op(
      result, *m_descriptor, asio_sync::op_read(boost::asio::buffer(buffer)), boost::posix_time::seconds(30),
      [&] {
        if (calls < 2) at[calls] = clock.Seconds();
        if (++calls == 2) {
          ASSERT_EQ(4, ::write(m_peer.Get(), "data", 4));
        }
      },
      kSecond, Ms(300));
  EXPECT_EQ(error_code(), result);
  EXPECT_EQ(2, calls);
  EXPECT_GE(at[0], 0.29);
  EXPECT_LT(at[0], 1.0);
  EXPECT_GE(at[1] - at[0], 0.99);
}

TEST_F(RunOp, AThrowingPeriodicalFunctionLeavesOnlyAtTheDeadline) {
  Stopwatch clock;
  char buffer[4];
  error_code result(12345, boost::system::generic_category());
  EXPECT_THROW(asio_sync::run_op(result, *m_descriptor, asio_sync::op_read(boost::asio::buffer(buffer)), Ms(2500),
                                 [] { throw std::runtime_error("stop"); }, kSecond),
               std::runtime_error);
  EXPECT_GE(clock.Seconds(), 2.4);
  EXPECT_EQ(12345, result.value());
}

TEST_F(RunOp, AThrowingPeriodicalFunctionLeavesWhenTheOperationCompletes) {
  WriteLater(1800, "data");
  Stopwatch clock;
  char buffer[4];
  error_code result;
  EXPECT_THROW(asio_sync::run_op(result, *m_descriptor, asio_sync::op_read(boost::asio::buffer(buffer)),
                                 boost::posix_time::seconds(30), [] { throw std::runtime_error("stop"); }, kSecond),
               std::runtime_error);
  EXPECT_GE(clock.Seconds(), 1.7);
  EXPECT_LT(clock.Seconds(), 20.0);
  EXPECT_EQ(0, std::memcmp(buffer, "data", 4));
}

// A completion that comes together with the deadline keeps its own code.
TEST_F(RunOp, AFailedWriteRacingItsDeadlineIsNeverASuccess) {
  m_peer.Reset();
  char data[16] = {};
  for (int i = 0; i < 300; ++i) {
    error_code result(12345, boost::system::generic_category());
    asio_sync::run_op(result, *m_descriptor, asio_sync::op_write(boost::asio::buffer(data)), Ms(0),
                      asio_sync::periodical_func_t(), kSecond);
    ASSERT_TRUE(result == kTimedOut || result.value() == EPIPE || result.value() == ECONNRESET) << i << ": " << result;
  }
}

// The completion that is handled second, after the other party has already
// cancelled it, still records its own code: an operation that failed in the
// same instant as its deadline is never reported as a success.
TEST_F(RunOp, TheSecondCompletionKeepsItsOwnCode) {
  boost::asio::deadline_timer timer(m_runner->GetService());
  std::optional<error_code> slot;
  bool item_cancelled = true;  // the deadline's handler ran first
  asio_sync::set_ec_and_cancel_item(slot, error_code(EPIPE, boost::system::system_category()), timer,
                                    item_cancelled);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(EPIPE, slot->value());
  asio_sync::set_ec_and_cancel_item(slot, boost::asio::error::operation_aborted, timer, item_cancelled);
  EXPECT_EQ(boost::asio::error::operation_aborted, *slot);
}

// A peer that hangs up at about the deadline: the read fails (end of stream)
// or times out, and is never reported as a success.
TEST_F(RunOp, AFailedReadRacingItsDeadlineIsNeverASuccess) {
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    Fd mine, peer;
    transport_test::MakeSocketPair(mine, peer);
    boost::asio::posix::stream_descriptor descriptor(m_runner->GetService(), mine.Release());
    const int delay_us = static_cast<int>(random() % 300);
    std::thread closer([&peer, delay_us] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      peer.Reset();
    });
    char buffer[4];
    error_code result(12345, boost::system::generic_category());
    asio_sync::run_op(result, descriptor, asio_sync::op_read(boost::asio::buffer(buffer)),
                      boost::posix_time::microseconds(random() % 300), asio_sync::periodical_func_t(), kSecond);
    closer.join();
    ASSERT_TRUE(result == kTimedOut || result == boost::asio::error::eof) << i << ": " << result;
  }
}

TEST_F(RunOp, ReadsRacingTheirDeadlinesEndInOneOfTwoWays) {
  std::mt19937 random(42);
  for (int i = 0; i < 200; ++i) {
    const int delay_us = static_cast<int>(random() % 400);
    std::thread writer([this, delay_us] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      ASSERT_EQ(4, ::write(m_peer.Get(), "race", 4));
    });
    char buffer[4] = {};
    const error_code result = Read(buffer, 4, boost::posix_time::microseconds(random() % 400));
    writer.join();
    if (result == kTimedOut) {
      // Drain what the cancelled read did not take, for the next round.
      char rest[4];
      std::size_t left = 4 - std::min<std::size_t>(4, std::strlen(std::string(buffer, 4).c_str()));
      if (left > 0) Read(rest, left, boost::posix_time::seconds(5));
      continue;
    }
    ASSERT_EQ(error_code(), result) << i;
    ASSERT_EQ(0, std::memcmp(buffer, "race", 4)) << i;
  }
}

class FixedTimeout : public TimeoutIf {
 public:
  explicit FixedTimeout(int seconds) : m_seconds(seconds) {}
  bool BlockForRead(int, BaseThreadsPool*) override { return true; }
  bool BlockForWrite(int, BaseThreadsPool*) override { return true; }
  int SecondsLeft() override { return m_seconds; }

 private:
  int m_seconds;
};

TEST(StreamConnectToInet, ConnectsSkipsAndFails) {
  transport_test::LogCapture log;
  int port = 0;
  Fd listener = transport_test::ListenTcp(AF_INET, port);
  ASSERT_GE(listener.Get(), 0);
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                static_cast<unsigned short>(port));
  const std::string shown = "127.0.0.1:" + std::to_string(port);

  FixedTimeout none(0);
  errno = 0;
  EXPECT_EQ(-1, Connection::StreamConnectToInet(endpoint, &none, nullptr, nullptr));
  EXPECT_EQ(ETIMEDOUT, errno);
  EXPECT_TRUE(log.Has(" WARN Skip connect to " + shown + " due to timeout")) << log.Dump();

  FixedTimeout some(5);
  Fd connected(Connection::StreamConnectToInet(endpoint, &some, nullptr, nullptr));
  ASSERT_GE(connected.Get(), 0);
  EXPECT_TRUE(log.Has(" DEBUG Connecting to " + shown + " ...")) << log.Dump();
  Fd accepted = transport_test::AcceptOne(listener.Get());
  ASSERT_EQ(1, ::write(connected.Get(), "x", 1));
  char byte;
  EXPECT_EQ(1, ::read(accepted.Get(), &byte, 1));

  listener.Reset();
  errno = 0;
  EXPECT_EQ(-1, Connection::StreamConnectToInet(endpoint, &some, nullptr, nullptr));
  EXPECT_EQ(ECONNREFUSED, errno);
  EXPECT_TRUE(log.Has(" ERROR Error after asio_sync::run_op(op_connect): ")) << log.Dump();
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
