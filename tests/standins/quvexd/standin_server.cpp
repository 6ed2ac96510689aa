// Listeners, the accept loop and per-connection threads of the stand-in.
#include "standin_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace standin {

namespace {

// Reads errno when called, so each use must follow directly on the failing call, before anything
// else can change errno.
std::runtime_error SystemFailure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

quvex::base::Descriptor ListenUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  quvex::base::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid()) throw SystemFailure("socket");
  ::unlink(path.c_str());  // a stale socket file of an earlier run
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw SystemFailure("bind " + path);
  }
  if (::listen(fd.Get(), 128) != 0) throw SystemFailure("listen " + path);
  return fd;
}

quvex::base::Descriptor ListenTcp(int port, int& bound_port) {
  quvex::base::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid()) throw SystemFailure("socket");
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw SystemFailure("bind port " + std::to_string(port));
  }
  if (::listen(fd.Get(), 128) != 0) throw SystemFailure("listen");
  socklen_t length = sizeof address;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw SystemFailure("getsockname");
  }
  bound_port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// The request log is opened for appending, so several runs given one log path add their lines to
// the same file; failing to open it stops the start-up.
Server::Server(Options options) : m_options(std::move(options)), m_gate(m_options.gate) {
  if (!m_options.requestLog.empty()) {
    m_log = std::fopen(m_options.requestLog.c_str(), "ae");
    if (m_log == nullptr) throw SystemFailure("open request log " + m_options.requestLog);
  }
}

// StopAll comes first, so no serving thread is still running when the socket files and pid file
// are unlinked; after Run has stopped everything it finds an empty list.
Server::~Server() {
  StopAll();
  for (const std::string& path : m_options.unixPaths) ::unlink(path.c_str());
  if (!m_options.pidFile.empty()) ::unlink(m_options.pidFile.c_str());
  if (m_log != nullptr) std::fclose(m_log);
}

void Server::Listen() {
  for (const std::string& path : m_options.unixPaths) m_listeners.push_back(ListenUnix(path));
  if (m_options.tcp) m_listeners.push_back(ListenTcp(m_options.tcpPort, m_tcpPort));
  if (m_listeners.empty()) throw std::runtime_error("nothing to listen on (use --unix or --tcp)");
}

void Server::WritePidFile() const {
  if (m_options.pidFile.empty()) return;
  std::string text = std::to_string(::getpid()) + "\n";
  for (const std::string& path : m_options.unixPaths) text += path + "\n";
  if (m_options.tcp) text += "127.0.0.1:" + std::to_string(m_tcpPort) + "\n";
  // Written to a temporary file and renamed over the pid file, so a reader polling for it never
  // sees a partly written list of addresses.
  const std::string temporary = m_options.pidFile + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "we");
  if (file == nullptr) throw SystemFailure("open pid file " + temporary);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) throw SystemFailure("write pid file " + temporary);
  if (std::rename(temporary.c_str(), m_options.pidFile.c_str()) != 0) {
    throw SystemFailure("rename pid file to " + m_options.pidFile);
  }
}

// The stop descriptor sits at index 0 and the listeners after it. The one-second timeout lets
// finished connections be reaped even when no client connects.
void Server::Run(int stop_fd) {
  std::vector<pollfd> watched;
  watched.push_back(pollfd{stop_fd, POLLIN, 0});
  for (const auto& listener : m_listeners) watched.push_back(pollfd{listener.Get(), POLLIN, 0});
  for (;;) {
    const int ready = ::poll(watched.data(), watched.size(), 1000);
    if (ready < 0 && errno != EINTR) throw SystemFailure("poll");
    ReapFinished();
    if (ready <= 0) continue;
    if (watched[0].revents != 0) break;
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (watched[i].revents & POLLIN) Accept(watched[i].fd);
    }
  }
  StopAll();
}

void Server::Accept(int listen_fd) {
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;  // the client gave up already; nothing to serve
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly on UNIX sockets
  // The lock is held until the thread handle is stored, so neither Serve's final step, which takes
  // the same mutex, nor ReapFinished can see the connection finished and join a thread that is not
  // yet assigned.
  std::lock_guard<std::mutex> lock(m_mutex);
  auto connection = std::make_unique<Connection>();
  connection->number = m_nextNumber++;
  connection->fd = fd;
  Connection* raw = connection.get();
  m_connections.push_back(std::move(connection));
  raw->thread = std::thread([this, raw] { Serve(raw); });
}

void Server::Serve(Connection* connection) {
  // The Descriptor takes ownership of the accepted socket; connection->fd stays a copy that
  // StopAll may shut down while this thread still uses it.
  quvex::base::Descriptor fd(connection->fd);
  for (;;) {
    ScanRequest request;
    std::string error;
    const ReadStatus status = ReadRequest(fd.Get(), request, error);
    if (status == ReadStatus::kEndOfStream) break;
    if (status == ReadStatus::kMalformed) {
      std::fprintf(stderr, "quvexd-standin: connection %d: %s\n", connection->number, error.c_str());
      if (!request.raw.empty()) LogRequest(connection->number, request.raw);
      break;
    }
    LogRequest(connection->number, request.raw);
    m_gate.Stop("judge", !request.contentsSent);
    const Reply reply = DecideReply(request, m_options.rules);
    m_gate.Stop("answer", !request.contentsSent);
    // The delay waits on m_stopped so that a stop cuts it short; the predicate is true only when
    // stopping, and then the request is dropped unanswered.
    if (reply.delayMs > 0) {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_stopped.wait_for(lock, std::chrono::milliseconds(reply.delayMs),
                             [this] { return m_stopping; })) {
        break;
      }
    }
    if (!Answer(fd.Get(), reply)) break;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // The descriptor closes with `fd` below, after the flag is set: StopAll only
  // shuts down descriptors of connections that are not finished.
  connection->finished = true;
  connection->fd = -1;
  fd.Close();
}

// Returns whether the connection should go on. With close_after N the reply is cut to N bytes,
// e.g. N=5 of a 12-byte reply writes 5, and the connection always ends; closeAtEnd ends it after
// the full reply.
bool Server::Answer(int fd, const Reply& reply) {
  if (reply.closeAfter) {
    const std::size_t length = std::min(*reply.closeAfter, reply.bytes.size());
    WriteAll(fd, reply.bytes.data(), length);
    return false;
  }
  if (!WriteAll(fd, reply.bytes.data(), reply.bytes.size())) return false;
  return !reply.closeAtEnd;
}

void Server::LogRequest(int number, const std::string& raw) {
  if (m_log == nullptr) return;
  const std::string line = std::to_string(number) + " " + ToHex(raw) + "\n";
  std::lock_guard<std::mutex> lock(m_logMutex);
  std::fwrite(line.data(), 1, line.size(), m_log);
  std::fflush(m_log);
}

// Finished connections are moved out under the lock and joined after it is released, so Accept and
// serving threads, which take m_mutex too, are not held up while the joins wait.
void Server::ReapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      if ((*it)->finished) {
        finished.push_back(std::move(*it));
        it = m_connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : finished) connection->thread.join();
}

// m_stopping is set and the gate released before any socket is shut down, so a thread held at a
// gate or in a delay is let go as well as one blocked reading; the list is swapped out so the
// joins run without the lock.
void Server::StopAll() {
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    m_gate.Release();
    for (auto& connection : m_connections) {
      // Wakes a thread blocked in recv; the thread closes its own descriptor.
      if (!connection->finished && connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
    }
    all.swap(m_connections);
  }
  m_stopped.notify_all();
  for (auto& connection : all) connection->thread.join();
}

}  // namespace standin
