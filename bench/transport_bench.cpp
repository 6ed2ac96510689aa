// Cost of one small request/response over a UNIX-domain connection: through
// QxSocket (system call tried on the caller's thread first, hand-off to the
// I/O runner only when it would block) against a hand-off of every send and
// receive to the runner (asio_sync::run_op), which is what each operation
// would cost without the fast path.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>

#include "ipc/transport/qx_asio_sync.h"
#include "ipc/transport/qx_ipc_factory.h"

namespace {

using quvex::ipc::QxIPCPtr;
using quvex::ipc::QxIpcFactory;
using quvex::ipc::QxTimeout;
namespace asio_sync = quvex::ipc::asio_sync;

// Echoes fixed-size messages on one descriptor until the peer closes.
class Echo {
 public:
  Echo(int fd, std::size_t size) : m_fd(fd), m_thread([this, size] { Run(size); }) {}
  ~Echo() {
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
  }

 private:
  void Run(std::size_t size) {
    std::vector<char> buffer(size);
    while (::recv(m_fd, buffer.data(), size, MSG_WAITALL) == static_cast<ssize_t>(size)) {
      if (::send(m_fd, buffer.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) break;
    }
  }
  int m_fd;
  std::thread m_thread;
};

QxIpcFactory* Factory() { return quvex::patterns::QxSingleton<QxIpcFactory>::Instance(); }

void BM_QxSocketRoundTrip(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  char dir_template[] = "/tmp/qxbench.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string path = dir + "/s";
  QxIPCPtr server = Factory()->CreateIpc("local:" + path, "");
  QxIPCPtr client = Factory()->CreateIpc("", "local:" + path);
  std::thread connector([&] {
    while (::access(path.c_str(), F_OK) != 0) std::this_thread::yield();
    client->Connect(QxTimeout(10, QxTimeout::Seconds));
  });
  QxIPCPtr accepted = server->Accept(4, QxTimeout(10, QxTimeout::Seconds));
  connector.join();
  // The echo thread blocks; the accepted connection is not used otherwise.
  const int echo_fd = ::dup(accepted->GetHandle());
  ::fcntl(echo_fd, F_SETFL, ::fcntl(echo_fd, F_GETFL) & ~O_NONBLOCK);
  Echo echo(echo_fd, size);
  std::vector<char> request(size, 'q'), response(size);
  const QxTimeout timeout(10, QxTimeout::Seconds);
  for (auto _ : state) {
    client->Send(boost::asio::buffer(request), timeout);
    client->Receive(boost::asio::buffer(response), timeout);
  }
  client->Close();
  accepted->Close();
  server->Close();
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_QxSocketRoundTrip)->Arg(64)->Arg(64 << 10)->UseRealTime();

void BM_RunnerHandOffRoundTrip(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  Echo echo(fds[1], size);
  boost::asio::posix::stream_descriptor descriptor(Factory()->GetRunner()->GetService(), fds[0]);
  std::vector<char> request(size, 'q'), response(size);
  const asio_sync::timeout_duration_t timeout = boost::posix_time::seconds(10);
  const asio_sync::timeout_duration_t period = boost::posix_time::seconds(1);
  for (auto _ : state) {
    boost::system::error_code result;
    asio_sync::run_op(result, descriptor, asio_sync::op_write(boost::asio::buffer(request)), timeout,
                      asio_sync::periodical_func_t(), period);
    asio_sync::run_op(result, descriptor, asio_sync::op_read(boost::asio::buffer(response)), timeout,
                      asio_sync::periodical_func_t(), period);
    if (result) state.SkipWithError(result.message().c_str());
  }
}
BENCHMARK(BM_RunnerHandOffRoundTrip)->Arg(64)->Arg(64 << 10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
