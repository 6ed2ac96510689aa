// Byte-level peers for the tests of the control agent's protocols.
//
// The protocols are checked against peers that do their own byte handling,
// so that a misreading of the wire format is not repeated on both sides:
//   WireBytes    builds expected or scripted bytes (int32 big-endian, strings)
//   ScriptedPeer a UNIX-socket server that reads each request and answers
//                with scripted bytes, one script per accepted connection
//   ByteRelay    sits between a client and a real server and records what
//                passes in each direction
//   RawClient    a UNIX-socket client that writes exact bytes and reads back
//
// Thread-safety: each peer runs one thread of its own; its recordings are read
// under its mutex, from any thread.
#ifndef QUVEX_TESTS_PROTOCOLS_SUPPORT_AGENT_WIRE_PEERS_H_
#define QUVEX_TESTS_PROTOCOLS_SUPPORT_AGENT_WIRE_PEERS_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quvex {
namespace test_support {

class WireBytes {
 public:
  WireBytes& Int(int64_t value);            // 4 bytes big-endian (low 32 bits)
  WireBytes& Str(const std::string& text);  // int32 length, then the bytes
  WireBytes& Raw(const std::string& bytes);
  const std::string& Bytes() const { return m_bytes; }
  operator const std::string&() const { return m_bytes; }  // NOLINT

 private:
  std::string m_bytes;
};

// "00 00 20 03 ..." for failure messages.
std::string Hex(const std::string& bytes);

// What a ScriptedPeer does on one connection.
struct PeerScript {
  std::size_t request_bytes = 0;  // bytes to read (protocol id included)
  std::string reply;              // then written at once
  bool close_after_reply =
      false;  // else the peer waits for the client to close
};

class ScriptedPeer {
 public:
  // Listens on `path`. The n-th accepted connection follows scripts[n]; the
  // last script repeats for later connections. A connection that stays open
  // runs its script again for the next request.
  ScriptedPeer(const std::string& path, std::vector<PeerScript> scripts);
  ~ScriptedPeer();

  // Every request read so far, in order, one entry per request.
  std::vector<std::string> Requests() const;
  int ConnectionsAccepted() const { return m_accepted.load(); }
  // Connections whose client closed (or broke) them.
  int ConnectionsClosedByClient() const { return m_closedByClient.load(); }

 private:
  void Run();
  void Serve(int fd, const PeerScript& script);

  const std::vector<PeerScript> m_scripts;
  int m_listener;
  std::atomic<bool> m_stop;
  std::atomic<int> m_accepted;
  std::atomic<int> m_closedByClient;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::thread m_thread;
};

class ByteRelay {
 public:
  // Accepts clients on `listen_path` and connects each to `server_path`.
  ByteRelay(const std::string& listen_path, const std::string& server_path);
  ~ByteRelay();

  // Everything the clients sent, and everything the server answered, in
  // arrival order over all connections.
  std::string ClientBytes() const;
  std::string ServerBytes() const;
  void Clear();

 private:
  void Run();

  const std::string m_serverPath;
  int m_listener;
  std::atomic<bool> m_stop;
  mutable std::mutex m_mutex;
  std::string m_clientBytes;
  std::string m_serverBytes;
  std::thread m_thread;
};

class RawClient {
 public:
  explicit RawClient(const std::string& path);  // connects or fails the test
  ~RawClient();

  void Send(const std::string& bytes);
  // Tells the peer that nothing more will come (the reading side stays open).
  void CloseWrite();
  // Reads until `count` bytes came, the peer closed, or 10 s passed.
  std::string Read(std::size_t count);
  // True when the peer closes the connection within 10 s (any bytes that
  // still arrive are discarded).
  bool WaitClosed();
  // True when nothing arrives (and the peer does not close) within the wait.
  bool Quiet(int milliseconds);
  bool Connected() const { return m_fd >= 0; }

 private:
  int m_fd;
};

// Listening and connecting UNIX-domain sockets (-1 on failure).
int ListenUnix(const std::string& path);
int ConnectUnix(const std::string& path);

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_PROTOCOLS_SUPPORT_AGENT_WIRE_PEERS_H_
