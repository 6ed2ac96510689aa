// The process-wide periodical function as the socket waits call it, and its
// replacement while other threads wait.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_socket.h"
#include "transport/support/transport_fixtures.h"

namespace quvex {
namespace ipc {
namespace {

using transport_test::Factory;
using transport_test::Fd;
using transport_test::TempDir;

const QxTimeout kLong(10, QxTimeout::Seconds);

struct Pair {
  TempDir dir;
  std::string path = dir / "s";
  Fd listener = transport_test::ListenUnix(path);
  std::shared_ptr<QxSocket> client;
  Fd peer;
  Pair() {
    client = std::dynamic_pointer_cast<QxSocket>(Factory()->CreateIpc("", "local:" + path));
    client->Connect(kLong);
    peer = transport_test::AcceptOne(listener.Get());
  }
};

class PeriodicalFunction : public ::testing::Test {
 protected:
  ~PeriodicalFunction() override { SetPeriodicalFunction(asio_sync::periodical_func_t()); }
};

TEST_F(PeriodicalFunction, ReceiveCallsItEachSecondButTheReadableWaitNever) {
  std::atomic<int> calls(0);
  SetPeriodicalFunction([&calls] { ++calls; });
  Pair pair;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(4, ::write(pair.peer.Get(), "abcd", 4));
  });
  pair.client->WaitReadable(kLong);
  writer.join();
  EXPECT_EQ(0, calls.load());

  std::thread late_writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(4, ::write(pair.peer.Get(), "efgh", 4));
  });
  char buffer[8];
  pair.client->Receive(boost::asio::buffer(buffer), kLong);
  late_writer.join();
  EXPECT_EQ(0, std::memcmp(buffer, "abcdefgh", 8));
  EXPECT_GE(calls.load(), 1);
}

// A peer that trickles its reply, each byte well within the caller's short
// read window, keeps the receiving thread waiting for seconds all the same:
// the pause check of a reload must still reach it after each second.
TEST_F(PeriodicalFunction, AReplyTrickledByteByByteStillGetsACallEachSecond) {
  std::atomic<int> calls(0);
  SetPeriodicalFunction([&calls] { ++calls; });
  Pair pair;
  constexpr int kBytes = 500;  // about 2.5 s at one byte every 5 ms
  std::thread writer([&] {
    for (int i = 0; i < kBytes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(1, ::write(pair.peer.Get(), "t", 1));
    }
  });
  char buffer[kBytes];
  pair.client->Receive(boost::asio::buffer(buffer), kLong);
  writer.join();
  EXPECT_EQ(std::string(kBytes, 't'), std::string(buffer, kBytes));
  EXPECT_GE(calls.load(), 1);
}

TEST_F(PeriodicalFunction, AThrowingFunctionClearsTheOpenedFlagAfterTheWait) {
  SetPeriodicalFunction([] { throw std::runtime_error("pool stops"); });
  Pair pair;
  char buffer[4];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(pair.client->Receive(boost::asio::buffer(buffer), QxTimeout(2, QxTimeout::Seconds)),
               std::runtime_error);
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.9);
  EXPECT_FALSE(pair.client->IsOpened());
}

TEST_F(PeriodicalFunction, CanBeReplacedWhileOtherThreadsWait) {
  std::atomic<int> calls(0);
  std::atomic<bool> done(false);
  Pair pair;
  std::thread replacer([&] {
    for (int i = 0; !done && i < 100000; ++i) {
      SetPeriodicalFunction([&calls] { ++calls; });
      std::this_thread::yield();
    }
  });
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_EQ(4, ::write(pair.peer.Get(), "wxyz", 4));
  });
  char buffer[4];
  pair.client->Receive(boost::asio::buffer(buffer), kLong);
  done = true;
  writer.join();
  replacer.join();
  EXPECT_EQ(0, std::memcmp(buffer, "wxyz", 4));
}

// A closing pool cuts lent connections short with shutdown(): a Receive that
// waits, on the caller's thread or on the runner, ends at once with the
// peer-closed error, and the periodical function is not involved.
TEST(SocketWait, ShutdownFromAnotherThreadEndsAWaitingReceive) {
  for (int delay_ms : {5, 300}) {
    Pair pair;
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ::shutdown(pair.client->GetHandle(), SHUT_RDWR);
    });
    const auto start = std::chrono::steady_clock::now();
    char buffer[4];
    try {
      pair.client->Receive(boost::asio::buffer(buffer), QxTimeout(30, QxTimeout::Seconds));
      ADD_FAILURE() << "no error";
    } catch (const base::QxSystemError& e) {
      EXPECT_EQ(2, e.GetErrno()) << e.what();
    }
    closer.join();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0) << delay_ms;
    EXPECT_FALSE(pair.client->IsOpened());
  }
}

// A reply that comes a little later than the request is read whole, whether
// the caller's thread or the runner waited for it.
TEST(SocketWait, LateRepliesArriveWhole) {
  for (int delay_ms : {0, 2, 60}) {
    Pair pair;
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ASSERT_EQ(3, ::write(pair.peer.Get(), "abc", 3));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ASSERT_EQ(3, ::write(pair.peer.Get(), "def", 3));
    });
    char buffer[6];
    pair.client->Receive(boost::asio::buffer(buffer), kLong);
    writer.join();
    EXPECT_EQ(0, std::memcmp(buffer, "abcdef", 6)) << delay_ms;
    EXPECT_TRUE(pair.client->IsOpened());
  }
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
