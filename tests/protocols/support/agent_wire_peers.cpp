// Byte-level peers for the tests of the control agent's protocols.
#include "protocols/support/agent_wire_peers.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "protocols/support/scan_test_support.h"

namespace quvex {
namespace test_support {

namespace {

// Every poll in this file waits at most 50 ms, so each loop rechecks its stop flag or deadline at
// least that often.
constexpr int kSliceMs = 50;
// The overall limit for RawClient::Read and RawClient::WaitClosed: 10 s.
constexpr int kPatienceMs = 10000;

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf truncates a path longer than sun_path and always ends it with a NUL. A too-long path
  // therefore binds or connects to a shortened name rather than overrunning the buffer.
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  return address;
}

// Reads exactly `count` bytes, looking at `stop` between poll slices.
// False when the peer closed or broke the connection first (or on stop).
bool ReadExactly(int fd, std::size_t count, std::string* out,
                 const std::atomic<bool>& stop) {
  // The output is cleared first. On a false return, `out` holds only the bytes of this attempt
  // that did arrive.
  out->clear();
  char buffer[4096];
  while (out->size() < count) {
    // Checked before every poll slice, so a stop request ends the read within about 50 ms. This
    // lets the peer's destructor join promptly.
    if (stop.load()) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, kSliceMs);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout (0) or an interrupted poll just starts another slice.
    if (ready <= 0) continue;
    // Never reads past `count`, so the bytes of a following request stay in the socket. For
    // example, with count 10 and 4 bytes already read, at most 6 are asked for.
    const std::size_t want = std::min(sizeof(buffer), count - out->size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    // A return of 0 means the peer closed the connection; a negative return, other than EINTR,
    // means the connection broke.
    if (got <= 0) return false;
    out->append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which would end the whole test process.
    const ssize_t put =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    // A return of 0 is treated as failure so the loop cannot spin without progress.
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

WireBytes& WireBytes::Int(int64_t value) {
  // The cast to uint32_t keeps the low 32 bits, modulo 2^32. For example, -1 gives ff ff ff ff,
  // and 2^32 + 5 gives 00 00 00 05.
  m_bytes += BigEndian32(static_cast<uint32_t>(value));
  return *this;
}

WireBytes& WireBytes::Str(const std::string& text) {
  m_bytes += LengthPrefixed(text);
  return *this;
}

WireBytes& WireBytes::Raw(const std::string& bytes) {
  m_bytes += bytes;
  return *this;
}

std::string Hex(const std::string& bytes) {
  std::string text;
  char pair[4];
  for (const char c : bytes) {
    // The cast to unsigned char stops bytes of 0x80 and above from printing as sign-extended
    // ffffff80. "%02x " needs 3 characters plus the NUL, hence pair[4].
    std::snprintf(pair, sizeof(pair), "%02x ", static_cast<unsigned char>(c));
    text += pair;
  }
  // Removes the trailing space, so the bytes 0x00 0x20 give "00 20", and empty input gives "".
  if (!text.empty()) text.pop_back();
  return text;
}

int ListenUnix(const std::string& path) {
  // SOCK_CLOEXEC keeps the socket out of programs started through posix_spawn. A child holding a
  // copy would keep the connection open after the test closes its end.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_un address = UnixAddress(path);
  // A peer of an earlier case may have left its socket file behind.
  ::unlink(path.c_str());
  // bind fails while a file already exists at the path, which is why the path is unlinked first.
  // 16 is the listen backlog.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address),
             sizeof(address)) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_un address = UnixAddress(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---------------------------------------------------------------------------
// ScriptedPeer

ScriptedPeer::ScriptedPeer(const std::string& path,
                           std::vector<PeerScript> scripts)
    : m_scripts(std::move(scripts)),
      m_listener(ListenUnix(path)),
      m_stop(false),
      m_accepted(0),
      m_closedByClient(0) {
  // A failed listen only records a test failure. Run then exits at once, because m_listener is
  // negative.
  EXPECT_GE(m_listener, 0) << "cannot listen on " << path;
  // Run also exits at once on empty scripts. That guard keeps m_scripts.size() - 1 from wrapping
  // around.
  EXPECT_FALSE(m_scripts.empty());
  // The thread starts last, once every member it reads is initialised; m_thread is also declared
  // last.
  m_thread = std::thread(&ScriptedPeer::Run, this);
}

ScriptedPeer::~ScriptedPeer() {
  // Run sees the flag within one 50 ms slice, and Serve sees it inside ReadExactly. After that the
  // join returns.
  m_stop = true;
  m_thread.join();
  if (m_listener >= 0) ::close(m_listener);
}

std::vector<std::string> ScriptedPeer::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

void ScriptedPeer::Run() {
  while (!m_stop.load() && m_listener >= 0 && !m_scripts.empty()) {
    pollfd entry{m_listener, POLLIN, 0};
    // A timeout or a poll error only rechecks the loop condition.
    if (::poll(&entry, 1, kSliceMs) <= 0) continue;
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The script index is clamped to the last script. With two scripts, the third connection
    // (m_accepted 2) uses scripts[1].
    const std::size_t index = std::min<std::size_t>(
        static_cast<std::size_t>(m_accepted.load()), m_scripts.size() - 1);
    ++m_accepted;
    // Connections are served one at a time on this thread. A second client waits in the listen
    // backlog until the current one ends.
    Serve(fd, m_scripts[index]);
    ::close(fd);
  }
}

void ScriptedPeer::Serve(int fd, const PeerScript& script) {
  for (;;) {
    std::string request;
    // Each request is exactly request_bytes long. When the client closes or breaks the connection
    // before a full request arrives, it counts as closed by the client, but not when the failure
    // came from stopping.
    if (!ReadExactly(fd, script.request_bytes, &request, m_stop)) {
      if (!m_stop.load()) ++m_closedByClient;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_requests.push_back(request);
    }
    // A failed write also ends the connection, without counting it as closed by the client.
    // Without close_after_reply, the same script answers the next request on the same connection.
    if (!WriteAll(fd, script.reply) || script.close_after_reply) return;
  }
}

// ---------------------------------------------------------------------------
// ByteRelay

ByteRelay::ByteRelay(const std::string& listen_path,
                     const std::string& server_path)
    : m_serverPath(server_path),
      m_listener(ListenUnix(listen_path)),
      m_stop(false) {
  EXPECT_GE(m_listener, 0) << "cannot listen on " << listen_path;
  // The thread starts only after the listener exists. When listening failed, Run returns at once.
  m_thread = std::thread(&ByteRelay::Run, this);
}

ByteRelay::~ByteRelay() {
  m_stop = true;
  m_thread.join();
  if (m_listener >= 0) ::close(m_listener);
}

std::string ByteRelay::ClientBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_clientBytes;
}

std::string ByteRelay::ServerBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_serverBytes;
}

void ByteRelay::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_clientBytes.clear();
  m_serverBytes.clear();
}

void ByteRelay::Run() {
  // Each pair is {client side, server side}.
  std::vector<std::pair<int, int>> pairs;
  char buffer[65536];
  while (!m_stop.load() && m_listener >= 0) {
    std::vector<pollfd> entries;
    // Entry 0 is the listener. Pair i's client side is at index 1 + 2i and its server side at 2 +
    // 2i; the indexing below depends on this layout.
    entries.push_back(pollfd{m_listener, POLLIN, 0});
    for (const auto& pair : pairs) {
      entries.push_back(pollfd{pair.first, POLLIN, 0});
      entries.push_back(pollfd{pair.second, POLLIN, 0});
    }
    if (::poll(entries.data(), entries.size(), kSliceMs) <= 0) continue;
    // Only the pairs that were polled are looked at; a pair accepted below
    // joins the next round.
    const std::size_t polled = pairs.size();
    std::vector<std::pair<int, int>> alive;
    if (entries[0].revents & POLLIN) {
      const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // Each accepted client gets its own new connection to the server. When the server cannot
        // be reached, the client is closed at once.
        const int server = ConnectUnix(m_serverPath);
        if (server >= 0) {
          alive.emplace_back(client, server);
        } else {
          ::close(client);
        }
      }
    }
    for (std::size_t i = 0; i < polled; ++i) {
      bool open = true;
      // Side 0 carries client-to-server bytes into m_clientBytes, and side 1 carries
      // server-to-client bytes into m_serverBytes. After a failure the second side is skipped.
      for (int side = 0; side < 2 && open; ++side) {
        const pollfd& entry = entries[1 + 2 * i + side];
        // Any revents, including POLLHUP or POLLERR, leads to a read. That read returns 0 or an
        // error and closes the pair.
        if (entry.revents == 0) continue;
        const int from = side == 0 ? pairs[i].first : pairs[i].second;
        const int to = side == 0 ? pairs[i].second : pairs[i].first;
        // At most 64 KiB is taken per wake-up; the rest is read in later rounds.
        const ssize_t got = ::read(from, buffer, sizeof(buffer));
        if (got <= 0) {
          open = false;
          break;
        }
        const std::string bytes(buffer, static_cast<std::size_t>(got));
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          (side == 0 ? m_clientBytes : m_serverBytes) += bytes;
        }
        open = WriteAll(to, bytes);
      }
      // The end of either side closes both, so the other peer sees the connection end too.
      if (open) {
        alive.push_back(pairs[i]);
      } else {
        ::close(pairs[i].first);
        ::close(pairs[i].second);
      }
    }
    pairs.swap(alive);
  }
  // On stop, the remaining pairs are closed, so both the clients and the server see their
  // connections end.
  for (const auto& pair : pairs) {
    ::close(pair.first);
    ::close(pair.second);
  }
}

// ---------------------------------------------------------------------------
// RawClient

RawClient::RawClient(const std::string& path) : m_fd(ConnectUnix(path)) {
  // A failed connect only records a failure. m_fd stays -1, and Connected reports false.
  EXPECT_GE(m_fd, 0) << "cannot connect to " << path;
}

RawClient::~RawClient() {
  if (m_fd >= 0) ::close(m_fd);
}

void RawClient::Send(const std::string& bytes) {
  // A failed send records a failure but lets the test continue.
  EXPECT_TRUE(WriteAll(m_fd, bytes));
}

// SHUT_WR sends end-of-file to the peer, while replies can still be read.
void RawClient::CloseWrite() { ::shutdown(m_fd, SHUT_WR); }

std::string RawClient::Read(std::size_t count) {
  std::string bytes;
  char buffer[4096];
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  // The 10 s limit covers the whole read, not each chunk.
  while (bytes.size() < count && std::chrono::steady_clock::now() < give_up) {
    pollfd entry{m_fd, POLLIN, 0};
    if (::poll(&entry, 1, kSliceMs) <= 0) continue;
    const ssize_t got =
        ::read(m_fd, buffer, std::min(sizeof(buffer), count - bytes.size()));
    // On close or error, returns what came so far, which may be shorter than `count`. Callers
    // compare the size.
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

bool RawClient::Quiet(int milliseconds) {
  pollfd entry{m_fd, POLLIN, 0};
  // poll also reports a hangup as ready, so a close counts as not quiet. A poll error returns -1
  // and counts as not quiet as well.
  return ::poll(&entry, 1, milliseconds) == 0;
}

bool RawClient::WaitClosed() {
  char buffer[4096];
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd entry{m_fd, POLLIN, 0};
    // Bytes that still arrive are read and dropped. Only end-of-file or a read error makes the
    // result true.
    if (::poll(&entry, 1, kSliceMs) <= 0) continue;
    const ssize_t got = ::read(m_fd, buffer, sizeof(buffer));
    if (got <= 0) return true;
  }
  return false;
}

}  // namespace test_support
}  // namespace quvex
