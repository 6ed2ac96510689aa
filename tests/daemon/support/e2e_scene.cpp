// The end-to-end scene: stand-ins, scratch tree and the daemon as processes.
#include "daemon/support/e2e_scene.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>

namespace quvex {
namespace test_support {

const char kE2eEicar[] =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

namespace {

// The main channel's messages: "<stamp>[thread] nss <LEVEL> <message>".
bool MessageOf(const std::string& line, const std::string& level, std::string* message) {
  // The marker holds the level between single spaces, so "WARN" never matches a "WARNING" line,
  // and the first ']' in the line must be the marker's own. A line such as "[t1] x] nss INFO y" is
  // refused because the marker's ']' is not the first one.
  const std::string marker = "] nss " + level + " ";
  const std::string::size_type at = line.find(marker);
  if (at == std::string::npos || line.find(']') != at) return false;
  *message = line.substr(at + marker.size());
  return true;
}

std::string BuildDir() {
  char self[PATH_MAX];
  // readlink writes no terminating NUL and returns -1 on failure, so the length read is what
  // bounds the path; one byte of the buffer is kept back.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) throw std::runtime_error("cannot find the test program's directory");
  const std::string program(self, static_cast<size_t>(length));
  // Drops the program's name and then one directory more: "/b/tests/prog" gives "/b/tests" and
  // then "/b", the directory the other programs are named from.
  const std::string tests_dir = program.substr(0, program.rfind('/'));
  return tests_dir.substr(0, tests_dir.rfind('/'));
}

// "<name length><name>..." fields of a request as the stand-in logs it.
uint32_t Int32At(const std::string& bytes, size_t at) {
  // Reads four bytes as a big-endian number; past the end it gives 0. For example, the bytes 00 00
  // 01 02 give 258.
  if (at + 4 > bytes.size()) return 0;
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string DescribeScanRequest(const std::string& bytes) {
  // Assumed layout: flags at offset 4, the name's length at 12, the name from 16, and the
  // contents' length right after the name.
  const uint32_t flags = Int32At(bytes, 4);
  const uint32_t name_length = Int32At(bytes, 12);
  const std::string name = bytes.substr(16, name_length);
  const uint32_t contents_length = Int32At(bytes, 16 + name_length);
  // A request with an empty name carries only contents, shown as "<body>". Bit 0x40 of the flags
  // adds "+cure" after any " +body".
  std::string text = name.empty() ? "<body>" : name;
  if (contents_length != 0) text += " +body";
  if (flags & 0x40) text += "+cure";
  return text;
}

}  // namespace

bool E2eWaitFor(const std::function<bool()>& condition) {
  return WaitFor(condition, kE2ePatience);
}

std::string E2eProgram(const std::string& relative_to_build_dir) {
  return BuildDir() + "/" + relative_to_build_dir;
}

// --- E2eDaemon ---------------------------------------------------------------

E2eDaemon::E2eDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& stderr_path)
    : DaemonProcess(E2eProgram("nss/daemon/quvex-nss"), args, kStdoutPipe, stderr_path, env) {}

bool E2eDaemon::Started() {
  // Also ends when the process has exited, so a daemon that dies without writing fails at once
  // rather than after the whole patience.
  E2eWaitFor([this] { return !Stdout().empty() || !Running(); });
  // Only a single space counts: no byte, more bytes or another byte all mean the start failed.
  return Stdout() == " ";
}

// --- E2eScene --------------------------------------------------------------------

E2eScene::E2eScene(const Options& options) : m_standard_error_closed(options.standard_error_closed) {
  for (const char* dir : {"base", "quarantine", "templates"}) {
    boost::filesystem::create_directory(m_dir / dir);
  }
  // The notification template's placeholders are filled in by the daemon; mail is never sent
  // (Notifications/SendMail=no).
  WriteWholeFile(m_dir / "templates/email.templ", "Subject: $EVENT$ in $FILE$\n\n$VIRUSES$\n");
  m_nss.reset(new NssStandin({"VOL1"}, options.event_names));

  std::vector<std::string> scanner = {E2eProgram("tests/quvexd-standin"), "--unix",
                                      ScannerSocket(), "--log", m_dir / "quvexd.log"};
  for (const std::string& rule : options.scanner_rules) {
    scanner.insert(scanner.end(), {"--rule", rule});
  }
  if (!options.scanner_gate.empty()) scanner.insert(scanner.end(), {"--gate", options.scanner_gate});
  std::string line;
  if (m_scanner.Start(scanner) != 0 || !m_scanner.ReadLine(line) || line != "ready") {
    throw std::runtime_error("the stand-in quvexd did not start");
  }
  m_agent.reset(new AgentStandinProcess(E2eProgram("tests/agent-standin"),
                                        ConfigText(options.config), options.agent_args));
  if (!m_agent->Started()) throw std::runtime_error("the stand-in agent did not start");
}

E2eScene::~E2eScene() = default;

std::string E2eScene::ConfigText(const std::vector<std::string>& config) const {
  // The scene's lines come first and the test's lines follow them, so a key the test sets again
  // wins.
  std::string text = "General/BaseDir=" + BaseDir() + "\n" +
                     "Quarantine/Path=" + QuarantineDir() + "\n" +
                     "Notifications/Templates=" + (m_dir / "templates") + "\n" +
                     "Notifications/SendMail=no\n" +
                     "NSS/NSSVolumesMountDir=" + m_nss->VolumesDir() + "\n" +
                     "NSS/ProtectedVolumes=VOL1\n" +
                     "DaemonCommunication/Address=local:" + ScannerSocket() + "\n" +
                     "DaemonCommunication/Timeout=20\n" +
                     "Logging/FileName=" + (m_dir / "daemon.log") + "\n" +
                     "Logging/Level=debug\n" +
                     "Logging/IpcLevel=info\n";
  // Each test line must already be "Section/Key=value"; it is copied as given.
  for (const std::string& line : config) text += line + "\n";
  return text;
}

std::unique_ptr<E2eDaemon> E2eScene::Start(const std::vector<std::string>& extra_args,
                                           const std::vector<std::string>& env) const {
  std::vector<std::string> args = extra_args;
  // The agent's address always comes last, after every extra argument.
  args.push_back("local:" + m_agent->SocketPath());
  // The test's own first: of two variables of one name, the daemon sees the first.
  std::vector<std::string> full_env = env;
  // Appended after the test's items, so a test that sets one of these names overrides it.
  full_env.insert(full_env.end(),
                  {"QX_NSS_MANAGE=" + m_nss->ManageDir(), "QX_CHECK_PERIOD=1", "QX_FORCE_EXIT=1"});
  // An empty path tells the process to start with descriptor 2 closed.
  return std::unique_ptr<E2eDaemon>(new E2eDaemon(args, full_env, m_standard_error_closed ? "" : StderrPath()));
}

std::string E2eScene::Vol(const std::string& name) const {
  return m_nss->VolumePath("VOL1") + "/" + name;
}

std::string E2eScene::Backing(const std::string& name) const {
  return m_nss->BackingDir("VOL1") + "/" + name;
}

void E2eScene::Write(const std::string& name, const std::string& contents) const {
  WriteWholeFile(Vol(name), contents);
}

void E2eScene::WriteBehind(const std::string& name, const std::string& contents) const {
  WriteWholeFile(Backing(name), contents);
}

std::string E2eScene::LogText() const {
  const std::string path = m_dir / "daemon.log";
  // Gives an empty text until the daemon has created its log file, rather than failing.
  return ::access(path.c_str(), R_OK) == 0 ? ReadWholeFile(path) : std::string();
}

std::string E2eScene::Digest() const {
  std::string digest;
  std::string message;
  for (const std::string& line : SplitLines(LogText())) {
    // DEBUG lines are left out, and a line can match at most one of these levels.
    for (const char* level : {"FATAL", "ERROR", "WARN", "INFO"}) {
      if (MessageOf(line, level, &message)) digest += std::string(level) + " " + message + "\n";
    }
  }
  return digest;
}

std::vector<std::string> E2eScene::Messages(const std::string& level) const {
  std::vector<std::string> messages;
  std::string message;
  for (const std::string& line : SplitLines(LogText())) {
    if (MessageOf(line, level, &message)) messages.push_back(message);
  }
  return messages;
}

int E2eScene::Count(const std::string& level, const std::string& text) const {
  int count = 0;
  for (const std::string& message : Messages(level)) {
    if (message.find(text) != std::string::npos) ++count;
  }
  return count;
}

bool E2eScene::WaitForMessage(const std::string& level, const std::string& text, int times,
                              std::chrono::seconds patience) const {
  // Re-reads and re-parses the whole log on every poll.
  return WaitFor([&] { return Count(level, text) >= times; }, patience);
}

std::vector<std::string> E2eScene::ScanRequests() const {
  std::vector<std::string> requests;
  std::ifstream log(m_dir / "quvexd.log");
  std::string line;
  while (std::getline(log, line)) {
    // Each log line is "<prefix> <hex>"; the bytes are the hex pairs after the first blank, and an
    // odd trailing digit is ignored.
    const std::string::size_type blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string hex = line.substr(blank + 1);
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    requests.push_back(DescribeScanRequest(bytes));
  }
  return requests;
}

void E2eScene::StopScanner() {
  m_scanner.Stop();
  m_scanner.CloseOutput();
}

std::vector<std::string> E2eScene::Records(const std::string& kind) const {
  std::vector<std::string> records;
  for (const std::string& line : m_agent->Records()) {
    // The trailing space is part of the prefix, so "globalstat" does not pick up lines of a longer
    // kind that begin the same way.
    if (line.compare(0, kind.size() + 1, kind + " ") == 0) records.push_back(line);
  }
  return records;
}

void E2eScene::ChangeConfig(const std::vector<std::string>& config) {
  // Counted before the new file is written and the signal sent, so only a reload that comes after
  // it can end the wait.
  int reloads_before = 0;
  for (const std::string& line : m_agent->Records()) {
    if (line.rfind("reload ", 0) == 0) ++reloads_before;
  }
  // Replaces the whole file: test lines from an earlier call are not kept.
  WriteWholeFile(m_agent->ConfigPath(), ConfigText(config));
  m_agent->Signal(SIGHUP);
  E2eWaitFor([&] {
    int reloads = 0;
    for (const std::string& line : m_agent->Records()) {
      if (line.rfind("reload ", 0) == 0) ++reloads;
    }
    return reloads > reloads_before;
  });
}

}  // namespace test_support
}  // namespace quvex
