// The whole daemon on this machine, for the end-to-end tests: quvex-nss run as
// a process against the stand-in agent, the stand-in quvexd and the mounted
// stand-in NSS with one volume, VOL1.
//
//   E2eScene     the three stand-ins and a scratch tree (base, quarantine and
//                template directories, the daemon's log file); the agent
//                serves the lines that point the daemon at all of them, then
//                the test's own lines (a key given twice keeps the later one)
//   E2eDaemon    one run of quvex-nss: its start byte read from descriptor 1,
//                its standard error kept in a file, signals, the exit status;
//                the destructor kills a daemon still running
//
//   E2eScene scene({"Actions/Infected=remove"});
//   auto daemon = scene.Start();
//   ASSERT_TRUE(daemon->Started());
//   scene.Write("a.txt", "clean");
//   ASSERT_TRUE(scene.WaitForMessage("INFO", scene.Vol("a.txt") ...));
//
// Log lines are read from the daemon's log file (Logging/FileName) as the
// messages of the main channel "nss" at a given level, without the stamp and
// the thread. Scan requests are read from the stand-in quvexd's request log,
// statistics from the stand-in agent's record file.
//
// Thread-safety: driven by the test's thread.
#ifndef QUVEX_TESTS_DAEMON_SUPPORT_E2E_SCENE_H_
#define QUVEX_TESTS_DAEMON_SUPPORT_E2E_SCENE_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/support/log_capture.h"
#include "framework/support/run_daemon.h"
#include "policy/support/nss_standin.h"
#include "protocols/support/agent_standin_process.h"
#include "protocols/support/child_process.h"

namespace quvex {
namespace test_support {

// How long a test waits for something the daemon should do soon.
constexpr std::chrono::seconds kE2ePatience{30};

// Polls `condition` every 10 ms until it holds or kE2ePatience passes.
bool E2eWaitFor(const std::function<bool()>& condition);

// A program of the build tree, found from the running test program's place.
std::string E2eProgram(const std::string& relative_to_build_dir);

// The EICAR anti-virus test string: the stand-in quvexd reports it as a known
// virus and cures it by removing it from a body that was sent.
extern const char kE2eEicar[];

using E2eExit = DaemonExit;

// quvex-nss run as a process, its descriptor 1 on a pipe the test reads.
class E2eDaemon : public DaemonProcess {
 public:
  // Starts quvex-nss with `args` and the test's environment plus `env`
  // ("NAME=value" items).
  E2eDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& stderr_path);

  // Waits (up to kE2ePatience) for the start byte; true when exactly one
  // space arrived.
  bool Started();
  // Waits up to kE2ePatience for the end; a daemon still running is killed
  // (the result then names SIGKILL).
  E2eExit Wait() { return DaemonProcess::Wait(kE2ePatience); }
};

class E2eScene {
 public:
  struct Options {
    // Configuration lines after the scene's own, one "Section/Key=value" each.
    std::vector<std::string> config;
    // Rules of the stand-in quvexd (its --rule syntax).
    std::vector<std::string> scanner_rules;
    // The stand-in quvexd's gate (its --gate, a ScanGate's Path()): empty
    // for none.
    std::string scanner_gate;
    // Further options of the stand-in agent (fault modes).
    std::vector<std::string> agent_args;
    // The daemon starts with descriptor 2 closed instead of on StderrPath().
    bool standard_error_closed = false;
    // The form of the names in the file events the stand-in NSS records
    // (Nss().SetEventNames changes it later).
    NssNameForm event_names = NssNameForm::kBackslash;
  };

  E2eScene() : E2eScene(Options()) {}
  explicit E2eScene(const Options& options);
  ~E2eScene();

  E2eScene(const E2eScene&) = delete;
  E2eScene& operator=(const E2eScene&) = delete;

  // Starts the daemon: the agent's address, `extra_args` before it; `env`,
  // and QX_NSS_MANAGE, QX_CHECK_PERIOD=1 and QX_FORCE_EXIT=1 where `env`
  // does not set them.
  std::unique_ptr<E2eDaemon> Start(const std::vector<std::string>& extra_args = {},
                                   const std::vector<std::string>& env = {}) const;

  // A path on the volume (through the mount) and behind it (no event).
  std::string Vol(const std::string& name) const;
  std::string Backing(const std::string& name) const;
  // Writes a file through the mount: NSS records its event when it is closed.
  void Write(const std::string& name, const std::string& contents) const;
  // Writes a file behind the volume: NSS records nothing.
  void WriteBehind(const std::string& name, const std::string& contents) const;

  // Messages of the main channel at `level` ("INFO", "WARN" ...), in order.
  std::vector<std::string> Messages(const std::string& level) const;
  // Messages at `level` that contain `text`.
  int Count(const std::string& level, const std::string& text) const;
  // Waits up to `patience` for `times` such messages.
  bool WaitForMessage(const std::string& level, const std::string& text, int times = 1,
                      std::chrono::seconds patience = kE2ePatience) const;
  std::string LogText() const;
  // The main channel's lines above DEBUG, for failure messages.
  std::string Digest() const;

  // The names quvexd was asked to scan, in arrival order, each followed by
  // " +body" when the contents travelled (with cure asked: " +body+cure").
  std::vector<std::string> ScanRequests() const;
  // Stops the stand-in quvexd; scans then fail.
  void StopScanner();

  AgentStandinProcess& Agent() { return *m_agent; }
  // Record lines of the agent that begin with `kind` ("globalstat", "virstatex").
  std::vector<std::string> Records(const std::string& kind) const;
  // Replaces the test's own configuration lines and has the agent read them.
  void ChangeConfig(const std::vector<std::string>& config);

  NssStandin& Nss() { return *m_nss; }
  std::string QuarantineDir() const { return m_dir / "quarantine"; }
  std::string BaseDir() const { return m_dir / "base"; }
  std::string StderrPath() const { return m_dir / "stderr.txt"; }
  std::string ScannerSocket() const { return m_dir / "quvexd.sock"; }

 private:
  std::string ConfigText(const std::vector<std::string>& config) const;

  ScratchDir m_dir;
  std::unique_ptr<NssStandin> m_nss;
  ChildProcess m_scanner;
  std::unique_ptr<AgentStandinProcess> m_agent;
  bool m_standard_error_closed;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_DAEMON_SUPPORT_E2E_SCENE_H_
