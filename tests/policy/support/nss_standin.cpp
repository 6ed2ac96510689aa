/*
 * Runs the nss-standin FUSE program as a child process, mounted in a fresh temporary directory
 * with one backing directory per volume, and drives it through the control file inside its mount.
 * The constructor returns only after the child prints "ready". Each control method formats a
 * line-separated command, and Control writes it and reads the answer through one handle, throwing
 * unless the answer starts with "ok". Teardown stops the child, unmounts with fusermount3 if still
 * mounted, and deletes the scratch tree only once nothing is mounted there.
 */
#include "policy/support/nss_standin.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/qx_descriptor.h"
#include "base/support/deep_tree.h"
#include "base/support/temp_root.h"

namespace quvex {
namespace test_support {
namespace {

// nss-standin is built next to the test programs; QX_NSS_STANDIN overrides.
std::string StandinProgram() {
  // The environment variable wins; otherwise the program is looked for in the directory of the
  // running test binary.
  if (const char* given = ::getenv("QX_NSS_STANDIN")) return given;
  char self[PATH_MAX];
  // readlink writes no terminating NUL, so the name is taken by the length it returns.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) throw std::runtime_error("cannot find the test program's directory");
  const std::string program(self, static_cast<size_t>(length));
  return program.substr(0, program.rfind('/')) + "/nss-standin";
}

bool IsMounted(const std::string& dir) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // Field 5 is the mount point (no blanks in our temporary paths).
    std::istringstream fields(line);
    std::string field;
    // Reads up to five fields; on a shorter line `field` keeps the last one read.
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == dir) return true;
  }
  return false;
}

int RunQuietly(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  // In the child, stdout and stderr go to /dev/null. execvp searches PATH, and 127 is the exit
  // code when the program cannot be started.
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  // -1 when fork or waitpid fails or the child ended by a signal; otherwise its exit code, so 0
  // means the command succeeded.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  ssize_t got;
  // Reading by explicit offset takes the answer from its start whatever the handle's file
  // position, up to end of file or the first error.
  while ((got = ::pread(fd, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  return text;
}

std::string Lines(std::initializer_list<std::string> parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "\n") + part;
  return text;
}

// The form as the stand-in's command line and control channel name it.
const char* NameFormText(NssNameForm form) {
  return form == NssNameForm::kSlash ? "slash" : "backslash";
}

}  // namespace

std::string NssEventName(const std::string& relative) {
  // A relative path dir/a.doc gives \dir\a.doc.
  std::string name = "\\" + relative;
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

std::string NssSlashEventName(const std::string& relative) { return "/" + relative; }

std::string NssEventName(const std::string& relative, NssNameForm form) {
  return form == NssNameForm::kSlash ? NssSlashEventName(relative) : NssEventName(relative);
}

std::string NssNameFormTestName(const ::testing::TestParamInfo<NssNameForm>& form) {
  return form.param == NssNameForm::kSlash ? "Slash" : "Backslash";
}

bool NssStandinAvailable(std::string* reason) {
  // Only the device's existence is checked; a mount can still fail later, which the constructor
  // reports by throwing.
  if (::access("/dev/fuse", F_OK) == 0) return true;
  *reason = "FUSE is not available here (no /dev/fuse)";
  return false;
}

NssStandin::NssStandin(const std::vector<std::string>& volumes, NssNameForm names) {
  m_scratch = MakeTempDir("qx-nss-");
  m_mount = m_scratch + "/mnt";
  std::filesystem::create_directory(m_mount);
  // auto_unmount: a stand-in that dies (a crash, SIGKILL) is unmounted by
  // the FUSE helper, so even then no hung mount outlives the test.
  std::vector<std::string> args = {StandinProgram(), m_mount, "-f", "-o", "auto_unmount",
                                   "--ready-fd", "1", "--log", m_scratch + "/requests.log",
                                   "--event-names", NameFormText(names)};
  for (const std::string& volume : volumes) {
    std::filesystem::create_directory(BackingDir(volume));
    args.insert(args.end(), {"--volume", volume + "=" + BackingDir(volume)});
  }
  const int error = m_process.Start(args);
  std::string line;
  // --ready-fd 1 makes the child report on its stdout. Without a "ready" line the mount is not
  // usable, so the child is stopped, anything left mounted is detached and the scratch tree
  // removed before throwing.
  if (error != 0 || !m_process.ReadLine(line) || line != "ready") {
    m_process.Stop();
    Unmount();
    throw std::runtime_error("nss-standin did not mount at " + m_mount +
                             (error ? std::string(": ") + std::strerror(error) : ""));
  }
  m_process.CloseOutput();
}

NssStandin::~NssStandin() {
  m_process.Stop();
  Unmount();
}

void NssStandin::Unmount() {
  // The stand-in unmounts itself at SIGTERM; these catch a killed one. A
  // process still inside the mount makes the plain unmount fail: the lazy one
  // detaches it anyway.
  if (IsMounted(m_mount) && RunQuietly({"fusermount3", "-u", m_mount}) != 0) {
    RunQuietly({"fusermount3", "-uz", m_mount});
  }
  // Entry by entry: a test may have nested directories on a volume deeper
  // than one path can name.
  if (!IsMounted(m_mount)) RemoveTreeAt(AT_FDCWD, m_scratch);
}

std::string NssStandin::BackingDir(const std::string& volume) const {
  return m_scratch + "/backing-" + volume;
}

std::string NssStandin::Control(const std::string& command) const {
  // Each call opens its own handle, so calls from several threads share no file position or
  // answer.
  base::Descriptor control(::open((m_mount + "/control").c_str(), O_RDWR | O_CLOEXEC));
  if (!control.IsValid()) {
    throw std::runtime_error("cannot open the stand-in's control file: " +
                             std::string(std::strerror(errno)));
  }
  // The whole command goes out in one pwrite at offset 0; a short write counts as failure.
  if (::pwrite(control.Get(), command.data(), command.size(), 0) !=
      static_cast<ssize_t>(command.size())) {
    throw std::runtime_error("cannot write a control command: " +
                             std::string(std::strerror(errno)));
  }
  const std::string answer = ReadAll(control.Get());
  // An answer "ok\n42\n" returns "42\n". Anything else, an empty answer included, throws with the
  // whole answer.
  if (answer.compare(0, 3, "ok\n") != 0) {
    throw std::runtime_error("nss-standin refused '" + command + "': " + answer);
  }
  return answer.substr(3);
}

void NssStandin::InjectEvent(const std::string& volume, const std::string& file_xml) const {
  Control(Lines({"event", volume, file_xml}));
}

void NssStandin::FailNext(const std::string& selector, int code,
                          const std::string& description, int count) const {
  Control(Lines({"fail", selector, std::to_string(count), std::to_string(code), description}));
}

void NssStandin::ReplyNext(const std::string& selector, const std::string& raw,
                           bool zero_byte, int count) const {
  // raw follows after one line break as the command's last part, so it may itself hold line
  // breaks.
  Control(Lines({"reply", selector, std::to_string(count), zero_byte ? "zero" : "bare"}) +
          "\n" + raw);
}

void NssStandin::RefuseWrite(const std::string& selector, int error, int count) const {
  Control(Lines({"errno", selector, std::to_string(count), "write", std::to_string(error)}));
}

void NssStandin::RefuseRead(const std::string& selector, int error, int count) const {
  Control(Lines({"errno", selector, std::to_string(count), "read", std::to_string(error)}));
}

void NssStandin::FailFsync(const std::string& text, int error, int count,
                           bool directory) const {
  Control(Lines({directory ? "fsyncdir-errno" : "fsync-errno", std::to_string(count),
                 std::to_string(error), text}));
}

void NssStandin::CutReads(const std::string& text, uint64_t length) const {
  Control(Lines({"cut-reads", std::to_string(length), text}));
}

void NssStandin::StallNext(const std::string& selector, int count) const {
  Control(Lines({"stall", selector, std::to_string(count)}));
}

void NssStandin::LoseReplyNext(const std::string& selector, const std::string& loss,
                               int count) const {
  Control(Lines({"lose", selector, std::to_string(count), loss}));
}

void NssStandin::RefuseClosedChange(bool refuse) const {
  Control(Lines({"closed-change", refuse ? "refuse" : "open"}));
}

void NssStandin::SetEventNames(NssNameForm form) const {
  Control(Lines({"event-names", NameFormText(form)}));
}

void NssStandin::SetLstatDelay(std::chrono::microseconds delay) const {
  Control(Lines({"lstat-delay", std::to_string(delay.count())}));
}

void NssStandin::CountLstats(const std::string& text) const { Control(Lines({"count-lstats", text})); }

uint64_t NssStandin::LstatsCounted() const { return std::stoull(Control("lstats")); }

int NssStandin::PendingRules() const {
  // The leading line break lets a rule on the dump's first line match "\nrule " too. The search
  // resumes one byte past each match, so every line starting with "rule " counts once.
  const std::string dump = "\n" + Dump();
  int rules = 0;
  for (std::string::size_type at = dump.find("\nrule "); at != std::string::npos;
       at = dump.find("\nrule ", at + 1)) {
    ++rules;
  }
  return rules;
}

void NssStandin::WaitStalled(int count) const {
  Control(Lines({"wait-stalled", std::to_string(count)}));
}

void NssStandin::Release() const { Control("release"); }

void NssStandin::SetModifier(const std::string& path, const std::string& name) const {
  Control(Lines({"modifier", name, path}));
}

std::string NssStandin::Attributes(const std::string& path) const {
  std::string names = Control(Lines({"attributes", path}));
  // The answer's final line end is dropped, so a file without attributes gives "".
  if (!names.empty() && names.back() == '\n') names.pop_back();
  return names;
}

void NssStandin::SetAttributes(const std::string& path, const std::string& names) const {
  Control(Lines({"set-attributes", names, path}));
}

std::string NssStandin::CurrentEpoch(const std::string& volume) const {
  std::istringstream lines(Control(Lines({"epochs", volume})));
  std::string current;
  std::getline(lines, current);
  // The current epoch is the text after the first '=' of the answer's first line; "-" there means
  // none and is returned as "".
  current = current.substr(current.find('=') + 1);
  return current == "-" ? "" : current;
}

std::vector<std::string> NssStandin::ClosedEpochs(const std::string& volume) const {
  std::istringstream lines(Control(Lines({"epochs", volume})));
  std::string line;
  std::getline(lines, line);
  // The second line holds the closed epochs, blank-separated after its first '='; a line without
  // ids gives an empty vector.
  std::getline(lines, line);
  std::istringstream ids(line.substr(line.find('=') + 1));
  std::vector<std::string> closed;
  for (std::string id; ids >> id;) closed.push_back(id);
  return closed;
}

std::vector<LoggedRequest> NssStandin::Requests() const {
  const std::string encoded = Control("log");
  std::vector<LoggedRequest> requests;
  size_t position = 0;
  while (position < encoded.size()) {
    // Each entry is a header "<where> <length>", a line break, exactly length bytes, then one
    // separator byte. "VOL1 5\nhello\n" yields {"VOL1", "hello"} and moves position by 7 + 5 + 1 =
    // 13. The length is taken after the last blank, so the text may hold line breaks.
    const size_t end_of_header = encoded.find('\n', position);
    const std::string header = encoded.substr(position, end_of_header - position);
    const size_t blank = header.rfind(' ');
    const size_t length = std::stoul(header.substr(blank + 1));
    requests.push_back({header.substr(0, blank), encoded.substr(end_of_header + 1, length)});
    position = end_of_header + 1 + length + 1;
  }
  return requests;
}

void NssStandin::ClearRequests() const { Control("clear-log"); }

std::string NssStandin::Dump() const { return Control("dump"); }

void NssStandinTest::SetUp() {
  // Returns from SetUp with the test skipped when FUSE is missing, before anything is mounted.
  QX_SKIP_WITHOUT_FUSE();
  m_nss.reset(new NssStandin());
  m_manage_env.reset(new ScopedEnv("QX_NSS_MANAGE", m_nss->ManageDir().c_str()));
}

void NssStandinTest::TearDown() {
  // The variable is restored before the mount it names goes away, the reverse of SetUp's order.
  m_manage_env.reset();
  m_nss.reset();
}

}  // namespace test_support
}  // namespace quvex
