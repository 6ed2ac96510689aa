// SetDaemon: the double fork that detaches the process from its terminal.
#include "framework/daemonize.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "base/qx_log.h"
#include "base/qx_log_escape.h"
#include "framework/conf_loader.h"
#include "framework/process_exit.h"

namespace quvex {

namespace {

std::atomic<bool> g_daemonized{false};
// PrepareDaemon has run and the forks have not been made yet.
std::atomic<bool> g_forks_due{false};

[[noreturn]] void Fail(const std::string& line, const char* perror_text) {
  if (base::Log.IsFatalEnabled()) base::Log.Write(base::kLogFatal, line.c_str());
  std::perror(perror_text);
  FlushAndExit(1);
}

// Under init there is no terminal to leave, and a service manager that
// started the process watches this very pid: forking would leave it a
// parent that exits while the daemon lives on out of its sight.
bool UnderInit() { return ::getppid() == 1; }

// A failed chdir, named by the key that asked for it: the bare system text
// would not tell the administrator which setting or which path to fix.
std::string WorkingDirectoryRefusal(const std::string& directory, int error) {
  return "Wrong General/ChDir option '" + directory + "': " + std::strerror(error);
}

// Only the child returns; the parent leaves with status 0.
void ForkAway() {
  const pid_t pid = ::fork();
  if (pid < 0) Fail(std::string("fork error:") + std::strerror(errno), "fork");
  if (pid > 0) FlushAndExit(0);
}

}  // namespace

void PrepareDaemon(const std::string& working_directory, const std::string& program_name) {
  if (g_daemonized.exchange(true)) return;
  ::signal(SIGTTOU, SIG_IGN);
  ::signal(SIGTTIN, SIG_IGN);
  ::signal(SIGTSTP, SIG_IGN);
  if (UnderInit()) return;
  if (!working_directory.empty() && ::chdir(working_directory.c_str()) != 0) {
    const int error = errno;
    const std::string refusal = WorkingDirectoryRefusal(working_directory, error);
    if (base::Log.IsErrorEnabled()) base::Log.Write(base::kLogError, refusal.c_str());
    if (base::Log.IsFatalEnabled()) {
      base::Log.Write(base::kLogFatal, (std::string("chdir error:") + std::strerror(error)).c_str());
    }
    // The Logging keys do not apply yet, so the log is syslog, which may
    // reach nobody; the caller of a start that ends here sees standard error.
    if (!program_name.empty()) std::cerr << base::ForDisplay(program_name) << ": ";
    std::cerr << base::ForDisplay(refusal) << std::endl;
    FlushAndExit(1);
  }
  g_forks_due = true;
}

void TakeWorkingDirectory(const std::string& working_directory) {
  if (UnderInit() || working_directory.empty()) return;
  if (::chdir(working_directory.c_str()) != 0) {
    throw std::domain_error(WorkingDirectoryRefusal(working_directory, errno));
  }
}

void CompleteDaemon(IfConfLoader* loader) {
  if (!g_forks_due.exchange(false)) return;
  // No thread but the I/O runner (parked by its fork hooks) may run IPC
  // across the fork, or the child could inherit a half-done exchange.
  if (loader != nullptr) loader->CloseForFork();
  // Buffered output is written once, here, not by each process that
  // inherits the buffer.
  std::fflush(nullptr);
  ForkAway();
  if (::setsid() < 0) {
    Fail(std::string("setsig error:") + std::strerror(errno), "setsid");
  }
  ForkAway();
  if (std::freopen("/dev/null", "r", stdin) == nullptr ||
      std::freopen("/dev/null", "w", stdout) == nullptr ||
      std::freopen("/dev/null", "w", stderr) == nullptr) {
    Fail("cannot redirect std-streams to /dev/null",
         "SetDaemon: cannot redirect std-streams to /dev/null");
  }
  if (loader != nullptr) loader->ReopenAfterFork();
}

void CancelDaemon() { g_forks_due = false; }

void SetDaemon(const std::string& working_directory, IfConfLoader* loader) {
  PrepareDaemon(working_directory, loader != nullptr ? loader->GetComponent() : std::string());
  CompleteDaemon(loader);
}

bool IsDaemonized() { return g_daemonized.load(); }

}  // namespace quvex
