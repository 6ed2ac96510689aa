// Starting, feeding and reaping shell children.
#include "framework/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace quvex {
namespace framework {

namespace {

const char kShell[] = "/bin/sh";

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&m_attr);
    posix_spawn_file_actions_init(&m_actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&m_actions);
    posix_spawnattr_destroy(&m_attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t m_attr;
  posix_spawn_file_actions_t m_actions;
};

void Check(int error) {
  if (error != 0) throw std::system_error(error, std::system_category());
}

// Returns the child's pid; input_fd, when not -1, becomes its descriptor 0.
pid_t Spawn(const std::string& command, int input_fd) {
  SpawnSetup setup;
  sigset_t signals;
  sigemptyset(&signals);
  Check(posix_spawnattr_setsigmask(&setup.m_attr, &signals));
  // Signals the daemon ignores would stay ignored across exec; set every one
  // back to its default (the C library skips those it cannot change).
  sigfillset(&signals);
  Check(posix_spawnattr_setsigdefault(&setup.m_attr, &signals));
  Check(posix_spawnattr_setflags(&setup.m_attr,
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (input_fd >= 0) {
    Check(posix_spawn_file_actions_adddup2(&setup.m_actions, input_fd, 0));
  }
  // Descriptors opened by other threads or libraries without close-on-exec
  // must not reach the child either.
  Check(posix_spawn_file_actions_addclosefrom_np(&setup.m_actions, 3));

  char arg0[] = "sh";
  char arg1[] = "-c";
  char* const argv[] = {arg0, arg1, const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = -1;
  Check(posix_spawn(&pid, kShell, &setup.m_actions, &setup.m_attr, argv, environ));
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Keeps SIGPIPE from the calling thread while it writes to a pipe, and takes
// back a SIGPIPE that the write raised, so that a reader that went away costs
// an EPIPE and nothing else. A SIGPIPE that was already pending is left alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    m_was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old_mask);
  }
  ~SigpipeGuard() {
    const int saved_errno = errno;
    if (m_raised && !m_was_pending) {
      const timespec no_wait = {0, 0};
      while (sigtimedwait(&m_pipe, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old_mask, nullptr);
    errno = saved_errno;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void Raised() { m_raised = true; }

 private:
  sigset_t m_pipe;
  sigset_t m_old_mask;
  bool m_was_pending = false;
  bool m_raised = false;
};

}  // namespace

ChildProcess::ChildProcess(const std::string& command, InputMode input) {
  base::Descriptor child_end;
  if (input == kPipeInput) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::system_category());
    }
    child_end.Reset(fds[0]);
    m_input.Reset(fds[1]);
  }
  m_pid = Spawn(command, child_end.Get());
}

ChildProcess::~ChildProcess() { Wait(); }

bool ChildProcess::WriteInput(const char* data, size_t size) {
  if (!m_input.IsValid()) {
    errno = EBADF;
    return false;
  }
  SigpipeGuard guard;
  while (size > 0) {
    const ssize_t written = write(m_input.Get(), data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) guard.Raised();
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

int ChildProcess::Wait() {
  if (!m_waited) {
    m_input.Close();
    m_status = WaitFor(m_pid);
    m_waited = true;
  }
  return m_status;
}

int RunShellCommand(const std::string& command) {
  try {
    ChildProcess child(command, ChildProcess::kInheritInput);
    return child.Wait();
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return -1;
  }
}

}  // namespace framework
}  // namespace quvex
