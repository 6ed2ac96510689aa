// Processes and files of the daemon benchmark: the stand-ins of the platform
// (agent, NSS, and quvexd through StandinProcess), the daemon itself, and a
// raw client of the scan protocol.
//
// Header-only, as the benchmarks compile no test support sources.
//
// Thread-safety: a process object is driven by the thread that made it; the
// raw client's functions keep no state.
#ifndef QUVEX_BENCH_BENCH_PROCESSES_H_
#define QUVEX_BENCH_BENCH_PROCESSES_H_

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocols/support/child_process.h"
#include "protocols/support/scan_test_support.h"
#include "protocols/support/standin_process.h"

namespace quvex {
namespace bench {

using test_support::ChildProcess;
using test_support::TempDir;

inline std::string BuildProgram(const std::string& relative) {
  return std::string(QX_TEST_BINARY_DIR) + "/" + relative;
}

// Polls `condition` every millisecond for at most `limit`.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Resident set size of a process in KiB, from /proc; -1 when unknown.
inline long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// User and system CPU time a process has used, in seconds, from
// /proc/<pid>/stat (clock ticks: 10 ms steps at the usual 100 Hz); -1 when
// unknown.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name in brackets may hold blanks: count fields after it.
  const std::string::size_type after_name = text.rfind(')');
  if (after_name == std::string::npos) return -1;
  std::istringstream fields(text.substr(after_name + 2));
  std::string field;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  double user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The stand-in agent with a configuration file of `config` lines.
class AgentProcess {
 public:
  explicit AgentProcess(const std::string& config) {
    std::ofstream(m_dir / "agent.conf") << config;
    const int started = m_process.Start({BuildProgram("tests/agent-standin"), "--unix", Socket(),
                                         "--config", m_dir / "agent.conf"});
    std::string line;
    if (started != 0 || !m_process.ReadLine(line) || line != "ready") {
      throw std::runtime_error("the stand-in agent did not start");
    }
  }
  std::string Socket() const { return m_dir / "agent.sock"; }
  std::string Spec() const { return "local:" + Socket(); }

 private:
  TempDir m_dir;
  ChildProcess m_process;
};

// The stand-in NSS mounted with two volumes backed by directories: VOL1, the
// one a daemon protects, and VOL2, which nobody watches, for what the mount
// costs a writer alone.
class NssProcess {
 public:
  NssProcess() {
    ::mkdir((m_dir / "mnt").c_str(), 0755);
    ::mkdir(Backing().c_str(), 0755);
    ::mkdir(UnwatchedBacking().c_str(), 0755);
    const int started =
        m_process.Start({BuildProgram("tests/nss-standin"), m_dir / "mnt", "--volume",
                         "VOL1=" + Backing(), "--volume", "VOL2=" + UnwatchedBacking(), "-f",
                         "--ready-fd", "1"});
    std::string line;
    if (started != 0 || !m_process.ReadLine(line) || line != "ready") {
      throw std::runtime_error("the stand-in NSS did not mount (is /dev/fuse there?)");
    }
  }
  ~NssProcess() {
    m_process.Stop();
    if (std::system(("fusermount3 -u -z " + (m_dir / "mnt") + " 2>/dev/null").c_str()) != 0) {
      // Already unmounted by the stand-in itself.
    }
  }
  std::string Backing() const { return m_dir / "backing"; }
  std::string UnwatchedBacking() const { return m_dir / "backing2"; }
  std::string Manage() const { return m_dir / "mnt/manage"; }
  std::string VolumesDir() const { return m_dir / "mnt/volumes/"; }
  std::string Volume() const { return VolumesDir() + "VOL1"; }
  std::string UnwatchedVolume() const { return VolumesDir() + "VOL2"; }

  // One control command; throws when refused.
  void Control(const std::string& command) const {
    const int fd = ::open((m_dir / "mnt/control").c_str(), O_RDWR);
    if (fd < 0) throw std::runtime_error("cannot open the NSS control file");
    std::string answer(64, '\0');
    const bool ok = ::pwrite(fd, command.data(), command.size(), 0) ==
                        static_cast<ssize_t>(command.size()) &&
                    ::pread(fd, &answer[0], answer.size(), 0) > 0 &&
                    answer.compare(0, 3, "ok\n") == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("NSS control refused: " + answer);
  }
  void Inject(const std::string& file_elements) const {
    Control("event\nVOL1\n" + file_elements);
  }

 private:
  TempDir m_dir;
  ChildProcess m_process;
};

// The configuration the agent serves quvex-nss: VOL1 of `nss` protected,
// scans sent to `quvexd_spec`, lines at `level` and above on standard error
// only; the daemon's directories made in `dir`; then `extra` lines.
inline std::string DaemonConfig(const TempDir& dir, const NssProcess& nss, const std::string& quvexd_spec,
                                const std::string& level, const std::string& extra = "") {
  ::mkdir((dir / "base").c_str(), 0755);
  ::mkdir((dir / "quarantine").c_str(), 0755);
  ::mkdir((dir / "templates").c_str(), 0755);
  std::ofstream(dir / "templates/email.templ") << "Subject: $EVENT$\n\n$VIRUSES$\n";
  return "General/BaseDir=" + (dir / "base") + "\nQuarantine/Path=" + (dir / "quarantine") +
         "\nNotifications/Templates=" + (dir / "templates") +
         "\nNotifications/SendMail=no\nNSS/NSSVolumesMountDir=" + nss.VolumesDir() +
         "\nNSS/ProtectedVolumes=VOL1\nDaemonCommunication/Address=" + quvexd_spec +
         "\nLogging/FileName=/dev/null\nLogging/PrintToConsole=yes\nLogging/Level=" + level +
         "\nLogging/IpcLevel=error\n" + extra;
}

// "<file>" elements of changed files: path relative to the volume, size.
inline std::string FileEvent(const std::string& relative, size_t size) {
  std::string name = "\\" + relative;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return "<file><name>" + name + "</name><action>1</action><size>" + std::to_string(size) +
         "</size></file>";
}

// quvex-nss as a process, its standard error read line by line by a thread
// of the benchmark (each line handed to `on_line` with its arrival time).
class DaemonProcess {
 public:
  using LineHandler =
      std::function<void(const std::string&, std::chrono::steady_clock::time_point)>;

  // `program`: another build's quvex-nss, for a reference.
  DaemonProcess(const std::string& agent_spec, const std::vector<std::string>& env,
                LineHandler on_line, const std::string& program = BuildProgram("nss/daemon/quvex-nss"))
      : m_on_line(std::move(on_line)) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(err[1], 2);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      for (const std::string& item : env) ::putenv(const_cast<char*>(item.c_str()));
      ::execl(program.c_str(), program.c_str(), agent_spec.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    m_stderr = err[0];
    m_reader = std::thread([this] { ReadLines(); });
  }
  ~DaemonProcess() {
    Kill();
    m_reader.join();
    ::close(m_stderr);
  }
  pid_t Pid() const { return m_pid; }
  void Signal(int number) const { ::kill(m_pid, number); }
  // Waits for the daemon to end by itself; its wait status.
  int Wait() {
    int status = 0;
    if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid) m_pid = -1;
    return status;
  }
  void Kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  void ReadLines() {
    std::string pending;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(m_stderr, buffer, sizeof buffer)) > 0) {
      const auto now = std::chrono::steady_clock::now();
      pending.append(buffer, static_cast<size_t>(got));
      size_t begin = 0;
      for (size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
        m_on_line(pending.substr(begin, end - begin), now);
      }
      pending.erase(0, begin);
    }
  }

  pid_t m_pid = -1;
  int m_stderr = -1;
  LineHandler m_on_line;
  std::thread m_reader;
};

// A blocking client on one UNIX-domain socket that sends exactly the bytes
// ScanProto sends for a name-only scan and reads a clean reply.
class RawScanner {
 public:
  RawScanner(const std::string& socket_path, uint32_t flags) : m_flags(flags) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("raw client cannot connect");
    }
  }
  ~RawScanner() { ::close(m_fd); }

  // True for a clean reply.
  bool Scan(const std::string& path) {
    using test_support::BigEndian32;
    const std::string request = BigEndian32(1) + BigEndian32(m_flags) + BigEndian32(0) +
                                test_support::LengthPrefixed(path) + BigEndian32(0);
    if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    // Result code and four empty lists.
    char reply[20];
    size_t done = 0;
    while (done < sizeof reply) {
      const ssize_t got = ::recv(m_fd, reply + done, sizeof reply - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return std::memcmp(reply, BigEndian32(0x100000).data(), 4) == 0;
  }

  // Scan after the least the daemon does to a file before it sends its name:
  // one open without links (for reading, as the daemon's, which holds the
  // file through the scan), its status, and its close.
  bool ScanOpened(const std::string& path) {
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    // A kernel (or valgrind) without openat2: the daemon's own fallback.
    if (fd < 0 && errno == ENOSYS) fd = ::open(path.c_str(), static_cast<int>(how.flags));
    if (fd < 0) return false;
    struct stat status;
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const bool clean = regular && Scan(path);
    ::close(fd);
    return clean;
  }

 private:
  int m_fd = -1;
  uint32_t m_flags;
};

}  // namespace bench
}  // namespace quvex

#endif  // QUVEX_BENCH_BENCH_PROCESSES_H_
