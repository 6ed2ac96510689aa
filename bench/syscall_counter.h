// Counts the system calls a process makes, by number, without root and without
// tracing tools: a seccomp filter hands every system call of the filtered
// threads to a supervising thread of the same process (user notification),
// which counts it and lets the kernel carry it out unchanged
// (SECCOMP_USER_NOTIF_FLAG_CONTINUE).
//
// Why this way: /proc/<pid>/io's syscr/syscw count only read- and write-like
// calls (no send, recv, poll or futex), ptrace needs a tracer process, and perf
// tracepoints need privileges; a filter sees every call the kernel enters,
// including the futex calls inside the C library's locks. Calls served in user
// space by the vDSO (clock_gettime, gettimeofday) never enter the kernel and
// are rightly not counted. Each call takes a round trip to the supervisor, so
// the counting run is slow: it gives counts, never times.
//
// A filter cannot be removed: install it only in a process of its own (the
// benchmark forks one for the count), after starting any child program that
// must run unfiltered, as fork and exec inherit it.
//
// Thread-safety: Install once, from the thread that will then start the
// threads to count; Counts from any thread.
#ifndef QUVEX_BENCH_SYSCALL_COUNTER_H_
#define QUVEX_BENCH_SYSCALL_COUNTER_H_

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quvex {
namespace bench {

class SyscallCounter {
 public:
  static constexpr size_t kNumbers = 512;
  using Counts = std::vector<uint64_t>;

  SyscallCounter() {
    for (auto& count : m_counts) count = 0;
  }

  // Starts the supervisor, then filters the calling thread and every thread it
  // starts from now on. Throws std::runtime_error when the kernel refuses.
  void Install() {
    // The supervisor exists before the filter, so its own calls (waiting for
    // the next notification) are not filtered: it cannot wait on itself.
    std::thread supervisor([this] { Supervise(); });
    // It answers until the process ends: the counting process leaves by
    // _exit, and a supervisor stopped earlier would leave every later call of
    // the filtered threads failing with ENOSYS.
    supervisor.detach();
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) throw std::runtime_error("no_new_privs refused");
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    const long listener =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
    if (listener < 0) {
      throw std::runtime_error(std::string("seccomp user notification refused: ") + std::strerror(errno));
    }
    // Handed over without a system call: the filtered thread could not make
    // one before the supervisor listens.
    m_listener.store(static_cast<int>(listener));
  }

  Counts Snapshot() const {
    Counts counts(kNumbers);
    for (size_t i = 0; i < kNumbers; ++i) counts[i] = m_counts[i].load();
    return counts;
  }

 private:
#if defined(__x86_64__)
  static constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  static constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "SyscallCounter: unknown architecture"
#endif

  void Supervise() {
    int listener;
    while ((listener = m_listener.load()) < 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    std::vector<char> request_bytes(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> response_bytes(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto* request = reinterpret_cast<seccomp_notif*>(request_bytes.data());
    auto* response = reinterpret_cast<seccomp_notif_resp*>(response_bytes.data());
    for (;;) {
      std::memset(request, 0, request_bytes.size());
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
        if (errno == EINTR || errno == ENOENT) continue;
        return;
      }
      const uint32_t number = static_cast<uint32_t>(request->data.nr);
      ++m_counts[number < kNumbers ? number : kNumbers - 1];
      std::memset(response, 0, response_bytes.size());
      response->id = request->id;
      response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      // ENOENT: the caller was interrupted by a signal meanwhile; its call is
      // restarted and counted again, which is what the kernel saw.
      ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
    }
  }

  std::atomic<int> m_listener{-1};
  std::array<std::atomic<uint64_t>, kNumbers> m_counts;
};

// A readable name for the system calls a client of sockets and threads makes,
// "#<number>" for the others.
inline std::string SyscallName(size_t number) {
  struct Known {
    long number;
    const char* name;
  };
  static const Known kKnown[] = {
      {SYS_read, "read"},         {SYS_write, "write"},           {SYS_sendto, "sendto"},
      {SYS_recvfrom, "recvfrom"}, {SYS_sendmsg, "sendmsg"},       {SYS_recvmsg, "recvmsg"},
      {SYS_ppoll, "ppoll"},       {SYS_futex, "futex"},           {SYS_epoll_pwait, "epoll_pwait"},
      {SYS_openat, "openat"},     {SYS_close, "close"},           {SYS_clock_nanosleep, "clock_nanosleep"},
      {SYS_mmap, "mmap"},         {SYS_munmap, "munmap"},         {SYS_mprotect, "mprotect"},
      {SYS_brk, "brk"},           {SYS_madvise, "madvise"},       {SYS_getpid, "getpid"},
      {SYS_gettid, "gettid"},     {SYS_socket, "socket"},         {SYS_connect, "connect"},
      {SYS_fcntl, "fcntl"},       {SYS_ioctl, "ioctl"},           {SYS_newfstatat, "newfstatat"},
      {SYS_clone3, "clone3"},     {SYS_rt_sigprocmask, "rt_sigprocmask"}, {SYS_pipe2, "pipe2"},
      {SYS_getsockopt, "getsockopt"}, {SYS_setsockopt, "setsockopt"}, {SYS_sched_yield, "sched_yield"},
      {SYS_exit, "exit"},         {SYS_set_robust_list, "set_robust_list"}, {SYS_socketpair, "socketpair"},
#ifdef SYS_rseq
      {SYS_rseq, "rseq"},
#endif
#ifdef SYS_openat2
      {SYS_openat2, "openat2"},
#endif
#if defined(__x86_64__)
      {SYS_poll, "poll"},         {SYS_epoll_wait, "epoll_wait"}, {SYS_stat, "stat"},
      {SYS_fstat, "fstat"},       {SYS_clone, "clone"},           {SYS_select, "select"},
#endif
  };
  for (const Known& known : kKnown) {
    if (static_cast<size_t>(known.number) == number) return known.name;
  }
  return "#" + std::to_string(number);
}

// Runs `count` in a child forked from this process (which should have one
// thread then), where a counter's filter may stay, and returns the text it
// reports through a pipe: "error: ..." where it threw, empty where the child
// died first.
inline std::string TextOfAChild(const std::function<std::string()>& count) {
  std::fflush(stdout);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error("fork");
  }
  if (child == 0) {
    ::close(report[0]);
    std::string text;
    try {
      text = count();
    } catch (const std::exception& e) {
      text = std::string("error: ") + e.what() + "\n";
    }
    const bool written = ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

}  // namespace bench
}  // namespace quvex

#endif  // QUVEX_BENCH_SYSCALL_COUNTER_H_
