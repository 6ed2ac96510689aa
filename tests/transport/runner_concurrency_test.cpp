// The I/O runner: its end, its survival of a throwing handler, and IPC in a
// forked child (the daemon daemonises after its first connections exist).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "ipc/transport/io_service_runner.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "transport/support/transport_fixtures.h"

namespace quvex {
namespace ipc {
namespace {

using transport_test::Factory;
using transport_test::Fd;
using transport_test::Stopwatch;
using transport_test::TempDir;

const QxTimeout kLong(10, QxTimeout::Seconds);

bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 1000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

TEST(IoRunner, DestroyWaitsForThePendingOperation) {
  std::shared_ptr<io_service_runner_t> runner = io_service_runner_t::Make();
  std::atomic<bool> fired(false);
  // Started before the timer is armed: a preemption between arming and
  // starting the clock must not make the wait look shorter than it was.
  Stopwatch clock;
  boost::asio::deadline_timer* timer = new boost::asio::deadline_timer(runner->GetService());
  timer->expires_from_now(boost::posix_time::milliseconds(300));
  timer->async_wait([&fired, timer](const boost::system::error_code&) {
    fired = true;
    delete timer;
  });
  runner.reset();  // io_service_runner_t::destroy
  EXPECT_TRUE(fired);
  EXPECT_GE(clock.Seconds(), 0.25);
  // Without pending work, destroy returns at once.
  Stopwatch idle;
  io_service_runner_t::Make().reset();
  EXPECT_LT(idle.Seconds(), 5.0);
}

TEST(IoRunner, AThrowingHandlerIsLoggedAndTheRunnerGoesOn) {
  transport_test::LogCapture log;
  std::shared_ptr<io_service_runner_t> runner = io_service_runner_t::Make();
  std::atomic<bool> served(false);
  boost::asio::post(runner->GetService(), [] { throw std::runtime_error("boom"); });
  boost::asio::post(runner->GetService(), [&served] { served = true; });
  ASSERT_TRUE(WaitFor(served));
  EXPECT_TRUE(log.Has("ipc ERROR io_service_runner: exception in a completion handler: boom")) << log.Dump();
}

// An echo server on a UNIX socket that answers each 4-byte request after a
// pause, so that the client's receive has to wait on the runner.
class SlowEchoServer {
 public:
  explicit SlowEchoServer(const std::string& path) : m_listener(transport_test::ListenUnix(path)) {
    m_thread = std::thread([this] { Serve(); });
  }
  ~SlowEchoServer() {
    m_stop = true;
    m_thread.join();
  }

 private:
  void Serve() {
    std::vector<std::thread> clients;
    while (!m_stop) {
      pollfd ready = {m_listener.Get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      int fd = ::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      clients.emplace_back([fd] {
        char request[4];
        while (::recv(fd, request, 4, MSG_WAITALL) == 4) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          if (::send(fd, request, 4, MSG_NOSIGNAL) != 4) break;
        }
        ::close(fd);
      });
    }
    for (std::thread& client : clients) client.join();
  }

  Fd m_listener;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

bool RoundTrip(const QxIPCPtr& connection, const char* word) {
  try {
    connection->Send(boost::asio::buffer(word, 4), kLong);
    char answer[4];
    connection->Receive(boost::asio::buffer(answer), kLong);
    return std::memcmp(answer, word, 4) == 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "round trip failed: %s\n", e.what());
    return false;
  }
}

TEST(IoRunner, IpcKeepsWorkingInAForkedChildAndInTheParent) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot start threads in the child of a multi-threaded
  // process; the normal and the ASan builds run this test.
  GTEST_SKIP() << "fork with threads is not supported under ThreadSanitizer";
#endif
  TempDir dir;
  const std::string path = dir / "echo";
  SlowEchoServer server(path);
  QxIPCPtr before_fork = Factory()->CreateIpc("", "local:" + path);
  ASSERT_TRUE(before_fork->Connect(kLong));
  ASSERT_TRUE(RoundTrip(before_fork, "pre!"));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The connection made before the fork, and a new one.
    bool ok = RoundTrip(before_fork, "kid1");
    try {
      QxIPCPtr fresh = Factory()->CreateIpc("", "local:" + path);
      ok = ok && fresh->Connect(kLong) && RoundTrip(fresh, "kid2");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = -1;
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child did not finish";
  }
  EXPECT_EQ(0, WEXITSTATUS(status));
  QxIPCPtr after_fork = Factory()->CreateIpc("", "local:" + path);
  ASSERT_TRUE(after_fork->Connect(kLong));
  EXPECT_TRUE(RoundTrip(after_fork, "post"));
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
