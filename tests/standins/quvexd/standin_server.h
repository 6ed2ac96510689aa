// The stand-in scanner's listeners and connections.
//
// Listens on UNIX-domain sockets and/or one loopback TCP port, serves every
// accepted connection on a thread of its own, each connection carrying any
// number of requests in sequence, and writes one request-log line per request
// received:  "<connection number> <request bytes in hex>".
//
// Ownership: the Server owns the listening descriptors, one thread per live
// connection (joined when it ends or at shutdown) and the pid file.
// Thread-safety: Run is called once, on the main thread. m_mutex guards the
// connection list and the stop flag; m_logMutex serialises request-log lines.
#ifndef QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_SERVER_H_
#define QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_SERVER_H_

#include <condition_variable>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/qx_descriptor.h"
#include "standin_gate.h"
#include "standin_verdict.h"

namespace standin {

struct Options {
  std::vector<std::string> unixPaths;
  bool tcp = false;
  int tcpPort = 0;  // 0: ephemeral
  std::string pidFile;
  std::string requestLog;
  std::string gate;  // standin_gate.h; empty: none
  std::vector<Rule> rules;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on every configured address; throws std::runtime_error.
  void Listen();
  // The bound TCP port (after Listen), 0 without a TCP listener.
  int TcpPort() const { return m_tcpPort; }
  // Pid on the first line, then one line per address: a socket path, or
  // "127.0.0.1:<port>". Written whole under a temporary name, then renamed.
  void WritePidFile() const;
  // Accepts until stop_fd becomes readable, then closes every connection and
  // joins its thread.
  void Run(int stop_fd);

 private:
  struct Connection {
    int number;
    int fd;  // owned by the thread; shut down (not closed) by Run at stop
    std::thread thread;
    bool finished = false;
  };

  void Accept(int listen_fd);
  void Serve(Connection* connection);
  // True when the connection should stay open.
  bool Answer(int fd, const Reply& reply);
  void LogRequest(int number, const std::string& raw);
  void ReapFinished();
  void StopAll();

  Options m_options;
  const Gate m_gate;
  std::vector<quvex::base::Descriptor> m_listeners;
  int m_tcpPort = 0;
  std::FILE* m_log = nullptr;

  std::mutex m_mutex;
  std::condition_variable m_stopped;
  bool m_stopping = false;
  std::list<std::unique_ptr<Connection>> m_connections;
  int m_nextNumber = 1;

  std::mutex m_logMutex;
};

}  // namespace standin

#endif  // QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_SERVER_H_
