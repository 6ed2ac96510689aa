// AgentServer: accepting threads, one serving thread per connection.
#include "agent_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <exception>
#include <utility>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "base/qx_time.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"

namespace quvex {
namespace agent {

namespace {

constexpr int kAcceptBacklog = 64;
// How often the waiting threads look at the stop flag.
constexpr int kPollSliceMs = 200;
// An accept that poll() announced completes at once; the bound only guards
// against a client that vanished in between.
constexpr int kAcceptTimeoutMs = 1000;

void LogLine(int level, const std::string& text) {
  if (base::Log.IsEnabled(level)) base::Log.Write(level, text.c_str());
}

// The port a TCP listener is bound to; 0 for anything else.
int BoundPort(int handle) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) !=
      0)
    throw base::QxSystemError("AgentServer::Listen getsockname", errno);
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

// True when the descriptor has something to read (or was closed by the peer,
// which the next read reports) within one poll slice.
bool PollReadable(int handle) {
  pollfd entry{handle, POLLIN, 0};
  const int ready = ::poll(&entry, 1, kPollSliceMs);
  return ready > 0;
}

}  // namespace

AgentServer::AgentServer(const base::QxTimeout& exchange_timeout)
    : m_exchangeTimeout(exchange_timeout),
      m_stopping(false),
      m_accepted(0),
      m_served(0),
      m_nextId(0) {}

AgentServer::~AgentServer() { Stop(); }

bool AgentServer::Register(ipc::QxServerProtocol* protocol) {
  return m_session.Register(protocol);
}

int AgentServer::Listen(const std::string& spec) {
  ipc::QxIPCPtr listener =
      patterns::QxSingleton<ipc::QxIpcFactory>::Instance()->CreateIpc(spec, "");
  if (!listener) {
    throw base::QxParameterError("AgentServer::Listen", "address", spec);
  }
  // What Accept would do on its first call, done here so that the socket is
  // bound (and its port known) before any client is told where to connect.
  listener->SetServerSide(true);
  if (!listener->Create()) {
    throw base::QxParameterError("AgentServer::Listen", "address", spec);
  }
  listener->Listen(kAcceptBacklog);
  m_listeners.push_back(listener);
  return BoundPort(listener->GetHandle());
}

void AgentServer::Start() {
  for (const ipc::QxIPCPtr& listener : m_listeners) {
    m_acceptors.emplace_back(&AgentServer::AcceptLoop, this, listener);
  }
}

void AgentServer::Stop() {
  if (m_stopping.exchange(true)) return;
  for (std::thread& acceptor : m_acceptors) acceptor.join();
  m_acceptors.clear();

  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A serving thread closes its connection only after leaving
    // m_connections under this lock, so every handle here is still open.
    for (const auto& entry : m_connections) {
      ::shutdown(entry.second.handle, SHUT_RDWR);
    }
    threads.swap(m_threads);
    m_finished.clear();
  }
  for (auto& entry : threads) entry.second.join();
  for (const ipc::QxIPCPtr& listener : m_listeners) listener->Close();
  m_listeners.clear();
}

void AgentServer::AcceptLoop(ipc::QxIPCPtr listener) {
  while (!m_stopping.load()) {
    JoinFinished();
    if (!PollReadable(listener->GetHandle())) continue;
    ipc::QxIPCPtr connection;
    try {
      connection = listener->Accept(
          kAcceptBacklog,
          base::QxTimeout(kAcceptTimeoutMs, base::QxTimeout::Milliseconds));
    } catch (const std::exception& e) {
      LogLine(base::kLogError,
              std::string("agent: accept failed: ") + e.what());
      continue;
    }
    if (!connection) continue;
    ++m_accepted;
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t id = ++m_nextId;
    m_connections[id] = Live{connection, connection->GetHandle()};
    m_threads[id] = std::thread(&AgentServer::ServeLoop, this, id, connection);
  }
}

void AgentServer::ServeLoop(uint64_t id, ipc::QxIPCPtr connection) {
  const int handle = connection->GetHandle();
  while (!m_stopping.load()) {
    if (!PollReadable(handle)) continue;
    bool served = false;
    try {
      served = m_session.Serve(connection, base::QxDeadline(m_exchangeTimeout));
    } catch (const std::exception& e) {
      LogLine(base::kLogInfo,
              std::string("agent: exchange failed: ") + e.what());
    }
    if (!served) break;
    ++m_served;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.erase(id);
    m_finished.push_back(id);
  }
  connection->Close();
}

void AgentServer::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (uint64_t id : m_finished) {
      auto it = m_threads.find(id);
      if (it == m_threads.end()) continue;
      done.push_back(std::move(it->second));
      m_threads.erase(it);
    }
    m_finished.clear();
  }
  for (std::thread& thread : done) thread.join();
}

}  // namespace agent
}  // namespace quvex
