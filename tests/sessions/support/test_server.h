// A UNIX-socket server in the test process, speaking the test protocol.
//
// Wire format of one exchange (all integers 4 bytes, big-endian):
//   client: [protocol id, unless the server expects none] [length] [payload]
//   server: [length] ["re:" + payload]
// Every byte received on a connection is recorded, in order, so that tests
// can check exactly what preceded each request. The server can delay its
// replies, stay silent, close its clients' connections or send them bytes
// they did not ask for, also right behind a reply in the same write.
//
// Thread-safety: every public operation may be called from any thread.
#ifndef QUVEX_TESTS_SESSIONS_SUPPORT_TEST_SERVER_H_
#define QUVEX_TESTS_SESSIONS_SUPPORT_TEST_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quvex {
namespace test {

// Waits (polling every 10 ms) until `condition` holds or `timeout` passes;
// returns the condition's last value.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout);

// A fresh directory under /tmp, removed (with its files) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

class TestServer {
 public:
  // `handshakeId`: the protocol id expected before each request; 0 expects
  // none (then every 4 leading bytes are the request's length).
  explicit TestServer(uint32_t handshakeId = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& Path() const { return m_path; }
  std::string Spec() const { return "local:" + m_path; }

  void SetReplyDelay(std::chrono::milliseconds delay) {
    m_delayMs = static_cast<int>(delay.count());
  }
  // Replies wait until the server has received `count` requests in all (or
  // until it stops), so that the first ones are sure to be in flight together.
  // A lower count given later (0) lets the replies held so far go.
  void HoldRepliesUntilRequests(int count) { m_replyAfterRequests = count; }
  // A silent server reads requests and never answers.
  void SetSilent(bool silent) { m_silent = silent; }
  // Bytes written after every reply, in the same write.
  void SetTrailingBytes(const std::string& bytes);

  int Accepted() const { return m_accepted; }
  int Requests() const { return m_requests; }
  int OpenClients() const;
  // The bytes received on each accepted connection, in accept order.
  std::vector<std::string> RawBytes() const;

  // Shuts down every client connection from the server's side.
  void CloseClients();
  // Writes `bytes` on every open client connection.
  void SendToClients(const std::string& bytes);

 private:
  struct Client {
    std::mutex lock;  // guards fd (closed by the serving thread) and bytes
    int fd;
    std::string bytes;
    bool open;
  };

  void AcceptLoop();
  void Serve(std::shared_ptr<Client> client);

  const uint32_t m_handshakeId;
  TempDir m_dir;
  std::string m_path;
  int m_listenFd;
  std::atomic<bool> m_stopping;
  std::atomic<int> m_delayMs;
  std::atomic<bool> m_silent;
  std::atomic<int> m_accepted;
  std::atomic<int> m_requests;
  std::atomic<int> m_replyAfterRequests;

  mutable std::mutex m_lock;  // guards m_clients, m_threads and m_trailing
  std::string m_trailing;
  std::vector<std::shared_ptr<Client>> m_clients;
  std::vector<std::thread> m_threads;
  std::thread m_acceptThread;
};

// "\x00\x00\x20\x03"-style text of a 32-bit big-endian integer.
std::string BigEndian32(uint32_t value);

}  // namespace test
}  // namespace quvex

#endif  // QUVEX_TESTS_SESSIONS_SUPPORT_TEST_SERVER_H_
