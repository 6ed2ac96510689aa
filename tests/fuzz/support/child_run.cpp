// Forked runs whose coverage counts in the parent.
#include "fuzz/support/child_run.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

// The inline edge counters of every instrumented object of the program: the
// linker gathers their sections into one and names its ends.
extern "C" uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern "C" uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern "C" void __real_exit(int status) __attribute__((noreturn));

namespace quvex {
namespace fuzz {
namespace {

// What a child leaves for its parent, in memory shared with it; the child's
// counters follow it.
struct HandBack {
  volatile int ended;  // 1 once the child reached a clean end
  volatile int status;
};

std::size_t CounterCount() {
  return static_cast<std::size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
}

HandBack* g_handBack = nullptr;
int g_childStderr = -1;
bool g_inChild = false;

uint8_t* HandedCounters() { return reinterpret_cast<uint8_t*>(g_handBack + 1); }

void Die(const char* what) {
  std::fprintf(stderr, "RunInChild: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

void Prepare() {
  if (g_handBack != nullptr) return;
  void* shared = ::mmap(nullptr, sizeof(HandBack) + CounterCount(), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) Die("mmap");
  g_handBack = static_cast<HandBack*>(shared);
  char name[] = "/tmp/quvex-fuzz-child-XXXXXX";
  g_childStderr = ::mkstemp(name);
  if (g_childStderr < 0) Die("mkstemp");
  ::unlink(name);
}

[[noreturn]] void EndChild(int status) {
  std::memcpy(HandedCounters(), __start___sancov_cntrs, CounterCount());
  g_handBack->status = status;
  g_handBack->ended = 1;
  std::fflush(nullptr);
  // No exit handlers: libFuzzer's own would report the child's end as the
  // target exiting.
  ::_exit(status);
}

void PrintChildStderr() {
  char buffer[4096];
  ::lseek(g_childStderr, 0, SEEK_SET);
  for (;;) {
    const ssize_t got = ::read(g_childStderr, buffer, sizeof buffer);
    if (got <= 0) break;
    if (::write(STDERR_FILENO, buffer, static_cast<std::size_t>(got)) < 0) break;
  }
}

}  // namespace

int RunInChild(const std::function<void()>& work) {
  Prepare();
  g_handBack->ended = 0;
  g_handBack->status = -1;
  if (::ftruncate(g_childStderr, 0) != 0) Die("ftruncate");
  ::lseek(g_childStderr, 0, SEEK_SET);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    g_inChild = true;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(g_childStderr, STDERR_FILENO);
    work();
    EndChild(0);
  }
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) Die("waitpid");
  }
  if (!g_handBack->ended || !WIFEXITED(wait_status)) {
    PrintChildStderr();
    if (WIFSIGNALED(wait_status)) {
      std::fprintf(stderr, "RunInChild: the child died of signal %d\n", WTERMSIG(wait_status));
    } else {
      std::fprintf(stderr, "RunInChild: the child ended with status %d without a clean end\n",
                   WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1);
    }
    std::abort();
  }
  const uint8_t* handed = HandedCounters();
  uint8_t* mine = __start___sancov_cntrs;
  for (std::size_t i = 0; i < CounterCount(); ++i) {
    if (handed[i] > mine[i]) mine[i] = handed[i];
  }
  return g_handBack->status;
}

}  // namespace fuzz
}  // namespace quvex

extern "C" void __wrap_exit(int status) {
  if (quvex::fuzz::g_inChild) quvex::fuzz::EndChild(status);
  __real_exit(status);
}
