/*
 * Runs the test server. The constructor binds a UNIX stream socket in a fresh temporary directory
 * and starts an accept thread, which gives each connection a Client record and a serving thread of
 * its own. Serve reads requests, records every byte in its Client, and writes replies shaped by
 * the atomic settings and the trailing bytes. m_lock guards the client and thread lists and
 * m_trailing, each Client's lock guards its fd and bytes, and code holding both takes m_lock
 * first.
 */
#include "sessions/support/test_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <filesystem>

#include "base/support/temp_root.h"

namespace quvex {
namespace test {

namespace {

// Retries on EINTR; end of stream or an error before `length` bytes arrive gives false.
bool ReadFull(int fd, char* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, data + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put =
        ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

uint32_t DecodeBigEndian(const char* bytes) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
  return (static_cast<uint32_t>(b[0]) << 24) |
         (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

}  // namespace

// Most significant byte first: 0x2003 gives 00 00 20 03.
std::string BigEndian32(uint32_t value) {
  std::string bytes(4, '\0');
  bytes[0] = static_cast<char>(value >> 24);
  bytes[1] = static_cast<char>(value >> 16);
  bytes[2] = static_cast<char>(value >> 8);
  bytes[3] = static_cast<char>(value);
  return bytes;
}

bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Checks once more after the deadline, so a condition that became true during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TempDir::TempDir() {
  m_path = test_support::MakeTempDir("qx-sessions-");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

TestServer::TestServer(uint32_t handshakeId)
    : m_handshakeId(handshakeId),
      m_path(m_dir.Path() + "/server.sock"),
      m_listenFd(-1),
      m_stopping(false),
      m_delayMs(0),
      m_silent(false),
      m_accepted(0),
      m_requests(0),
      m_replyAfterRequests(0) {
  m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0) throw std::runtime_error("socket failed");
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // The struct is zeroed and strncpy copies at most one byte fewer than sun_path holds, so the
  // path always ends in a NUL.
  std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(m_listenFd, reinterpret_cast<struct sockaddr*>(&address),
             sizeof(address)) != 0 ||
      ::listen(m_listenFd, 128) != 0) {
    ::close(m_listenFd);
    // The socket is closed here because a constructor that throws runs no destructor.
    throw std::runtime_error(std::string("bind/listen failed: ") +
                             std::strerror(errno));
  }
  m_acceptThread = std::thread(&TestServer::AcceptLoop, this);
}

TestServer::~TestServer() {
  m_stopping = true;
  ::shutdown(m_listenFd, SHUT_RDWR);
  // Shutting down the listening socket makes accept4 fail, so the accept loop returns and this
  // join finishes; after it no clients are added.
  m_acceptThread.join();
  CloseClients();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The threads are joined outside m_lock because Serve takes m_lock to read the trailing bytes.
    threads.swap(m_threads);
  }
  for (std::thread& thread : threads) thread.join();
  ::close(m_listenFd);
}

void TestServer::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    // A connection accepted while stopping is closed at once and never served.
    if (m_stopping) {
      ::close(fd);
      return;
    }
    auto client = std::make_shared<Client>();
    client->fd = fd;
    client->open = true;
    ++m_accepted;
    std::lock_guard<std::mutex> lock(m_lock);
    m_clients.push_back(client);
    m_threads.emplace_back(&TestServer::Serve, this, client);
  }
}

void TestServer::Serve(std::shared_ptr<Client> client) {
  const int fd = client->fd;  // closed only by this thread
  auto record = [&client](const char* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(client->lock);
    client->bytes.append(data, length);
  };
  for (;;) {
    char header[4];
    // With a handshake id the 4 id bytes are read and recorded but not compared.
    if (m_handshakeId != 0) {
      if (!ReadFull(fd, header, 4)) break;
      record(header, 4);
    }
    if (!ReadFull(fd, header, 4)) break;
    record(header, 4);
    const uint32_t length = DecodeBigEndian(header);
    // A length over 1 MiB ends the connection.
    if (length > (1u << 20)) break;
    std::string payload(length, '\0');
    if (length > 0 && !ReadFull(fd, &payload[0], length)) break;
    record(payload.data(), payload.size());
    ++m_requests;
    // A silent server still counts and records the request.
    if (m_silent) continue;
    // Polls every 1 ms until enough requests arrived in all; lowering m_replyAfterRequests or
    // stopping releases it.
    while (m_requests < m_replyAfterRequests && !m_stopping) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int delay = m_delayMs;
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const std::string reply = "re:" + payload;
    std::string trailing;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      trailing = m_trailing;
    }
    // Length, reply and trailing bytes go in one write: payload "hi" gives 00 00 00 05 then
    // "re:hi".
    if (!WriteFull(fd, BigEndian32(static_cast<uint32_t>(reply.size())) +
                           reply + trailing)) {
      break;
    }
  }
  // fd is closed and set to -1 under the client lock, so CloseClients and SendToClients, which
  // check fd under the same lock, never use a closed descriptor.
  std::lock_guard<std::mutex> lock(client->lock);
  client->open = false;
  ::close(fd);
  client->fd = -1;
}

void TestServer::SetTrailingBytes(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_trailing = bytes;
}

int TestServer::OpenClients() const {
  std::lock_guard<std::mutex> lock(m_lock);
  int open = 0;
  for (const auto& client : m_clients) {
    std::lock_guard<std::mutex> clientLock(client->lock);
    if (client->open) ++open;
  }
  return open;
}

std::vector<std::string> TestServer::RawBytes() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<std::string> all;
  for (const auto& client : m_clients) {
    std::lock_guard<std::mutex> clientLock(client->lock);
    all.push_back(client->bytes);
  }
  return all;
}

void TestServer::CloseClients() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const auto& client : m_clients) {
    std::lock_guard<std::mutex> clientLock(client->lock);
    // Only shutdown here; the serving thread sees its read end and closes the fd itself.
    if (client->fd >= 0) ::shutdown(client->fd, SHUT_RDWR);
  }
}

void TestServer::SendToClients(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const auto& client : m_clients) {
    std::lock_guard<std::mutex> clientLock(client->lock);
    if (client->fd >= 0) WriteFull(client->fd, bytes);
  }
}

}  // namespace test
}  // namespace quvex
