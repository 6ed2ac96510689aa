// Runs the stand-in scanner (quvexd-standin) as a child process for a test or a
// benchmark: a private temporary directory for its socket, pid file and request
// log, an ephemeral loopback TCP port, and SIGTERM at the end (ChildProcess).
//
// Header-only so that the benchmarks, which compile no test support sources,
// can use it too.
//
// Thread-safety: an instance is driven by the thread that made it; Requests()
// only reads the log file and may be called from any thread.
#ifndef QUVEX_TESTS_PROTOCOLS_SUPPORT_STANDIN_PROCESS_H_
#define QUVEX_TESTS_PROTOCOLS_SUPPORT_STANDIN_PROCESS_H_

#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/support/temp_root.h"
#include "protocols/support/child_process.h"

namespace quvex {
namespace test_support {

// A fresh directory under TempRoot(), removed (with its files) at the end. Its
// name is kept short so that socket paths stay far below the 108-byte limit.
class TempDir {
 public:
  TempDir() : m_path(MakeTempDir("qxp-")) {}
  ~TempDir() {
    std::error_code ignored;  // a leftover scratch directory harms no later run
    std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

inline std::string StandinBinary() { return std::string(QX_TEST_BINARY_DIR) + "/tests/quvexd-standin"; }

class StandinProcess {
 public:
  struct Config {
    bool unixSocket = true;
    bool tcp = true;
    bool requestLog = true;
    std::vector<std::string> rules;  // each passed as --rule
    std::string gate;                // --gate (ScanGate::Path), when not empty
  };

  StandinProcess() : StandinProcess(Config()) {}
  explicit StandinProcess(const Config& config) {
    std::vector<std::string> args = {StandinBinary()};
    if (config.unixSocket) {
      args.insert(args.end(), {"--unix", SocketPath()});
    }
    if (config.tcp) args.insert(args.end(), {"--tcp", "0"});
    args.insert(args.end(), {"--pid-file", PidPath()});
    if (config.requestLog) args.insert(args.end(), {"--log", LogPath()});
    for (const std::string& rule : config.rules) args.insert(args.end(), {"--rule", rule});
    if (!config.gate.empty()) args.insert(args.end(), {"--gate", config.gate});
    Start(args, config.tcp);
  }

  ~StandinProcess() { Stop(); }
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // Ends the process (SIGTERM) and waits for it; connections to it then fail.
  void Stop() {
    m_process.Stop();
    m_process.CloseOutput();
  }
  // Kills the process (SIGKILL) and waits for it: as a crash, it leaves its
  // socket file behind, so connects to it are refused.
  void Kill() {
    m_process.Signal(SIGKILL);
    Stop();
  }

  std::string SocketPath() const { return m_dir / "quvexd.sock"; }
  std::string PidPath() const { return m_dir / "quvexd.pid"; }
  std::string LogPath() const { return m_dir / "requests.log"; }
  const TempDir& Dir() const { return m_dir; }
  int TcpPort() const { return m_port; }

  std::string UnixSpec() const { return "local:" + SocketPath(); }
  std::string TcpSpec() const { return "inet:" + std::to_string(m_port) + "@127.0.0.1"; }
  std::string PidSpec() const { return "pid:" + PidPath(); }

  // The request log: per request, the connection number and the request's
  // bytes (decoded from the log's hex).
  struct LoggedRequest {
    int connection;
    std::string bytes;
  };
  std::vector<LoggedRequest> Requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream log(LogPath());
    std::string line;
    while (std::getline(log, line)) {
      std::istringstream words(line);
      LoggedRequest request{0, std::string()};
      std::string hex;
      words >> request.connection >> hex;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        request.bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      out.push_back(request);
    }
    return out;
  }

 private:
  void Start(const std::vector<std::string>& args, bool tcp) {
    const int spawned = m_process.Start(args);
    if (spawned != 0) {
      throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(spawned));
    }
    const std::string first = ReadLine();
    if (tcp) {
      m_port = std::atoi(first.c_str());
      if (m_port <= 0 || ReadLine() != "ready") {
        throw std::runtime_error("the stand-in did not report its port");
      }
    } else if (first != "ready") {
      throw std::runtime_error("the stand-in did not start");
    }
  }

  // One line of the child's standard output.
  std::string ReadLine() {
    std::string line;
    if (!m_process.ReadLine(line)) {
      throw std::runtime_error("no line from the stand-in (got '" + line + "')");
    }
    return line;
  }

  TempDir m_dir;
  ChildProcess m_process;
  int m_port = 0;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_PROTOCOLS_SUPPORT_STANDIN_PROCESS_H_
