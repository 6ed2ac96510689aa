// heap_probe: a library that the memory soak preloads into quvex-nss
// (LD_PRELOAD) to sample the allocator's figures while the daemon runs, so
// that the daemon itself carries no code for it.
//
// When HEAP_PROBE_FILE names a file, a thread of the probe appends one line
// to it every HEAP_PROBE_PERIOD_MS milliseconds (1000 when unset):
//
//   <seconds since the probe started> <in-use heap> <heap size> <free pages> <unmapped pages>
//
// in bytes, as tcmalloc's numeric properties "generic.current_allocated_bytes"
// (what the program holds), "generic.heap_size" (what the allocator has taken
// from the system), "tcmalloc.pageheap_free_bytes" (taken and free, still
// mapped) and "tcmalloc.pageheap_unmapped_bytes" (taken and given back). The
// functions are looked up in the process, where the daemon's own tcmalloc
// provides them: the probe brings no allocator of its own, and in a process
// without tcmalloc (a child the daemon runs) it does nothing.
//
// The probe allocates nothing on the heap it measures once its thread runs,
// and its thread blocks every signal: the daemon takes its signals with
// sigwait on the main thread, and a signal delivered to the probe's thread
// would take the default action. The variables are removed from the
// environment so that the daemon's children do not write to the file.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

typedef int (*NumericProperty)(const char* name, size_t* value);

struct Probe {
  int fd;
  long period_ms;
  NumericProperty property;
  timespec start;
};

Probe g_probe;

size_t Property(const char* name) {
  size_t value = 0;
  return g_probe.property(name, &value) != 0 ? value : 0;
}

double SecondsSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void WriteSample() {
  char line[160];
  const int length =
      std::snprintf(line, sizeof line, "%.1f %zu %zu %zu %zu\n", SecondsSince(g_probe.start),
                    Property("generic.current_allocated_bytes"), Property("generic.heap_size"),
                    Property("tcmalloc.pageheap_free_bytes"),
                    Property("tcmalloc.pageheap_unmapped_bytes"));
  if (length > 0 && ::write(g_probe.fd, line, static_cast<size_t>(length)) < 0) {
    // Nowhere to report it; the soak sees the samples stop.
  }
}

void* Sample(void*) {
  const timespec period = {g_probe.period_ms / 1000, (g_probe.period_ms % 1000) * 1000000L};
  // The first sample waits one period: the probe may start before the
  // allocator's own initialisation has run.
  for (;;) {
    timespec left = period;
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
    WriteSample();
  }
  return nullptr;
}

__attribute__((constructor)) void StartProbe() {
  const char* file = std::getenv("HEAP_PROBE_FILE");
  if (file == nullptr || *file == '\0') return;
  const char* period = std::getenv("HEAP_PROBE_PERIOD_MS");
  g_probe.period_ms = period != nullptr ? std::atol(period) : 1000;
  if (g_probe.period_ms <= 0) g_probe.period_ms = 1000;
  g_probe.property = reinterpret_cast<NumericProperty>(
      dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  if (g_probe.property == nullptr) return;
  g_probe.fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_probe.fd < 0) std::fprintf(stderr, "heap_probe: cannot open %s\n", file);
  ::unsetenv("HEAP_PROBE_FILE");
  ::unsetenv("HEAP_PROBE_PERIOD_MS");
  if (g_probe.fd < 0) return;
  clock_gettime(CLOCK_MONOTONIC, &g_probe.start);

  // The thread inherits the mask in force when it is created.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Sample, nullptr) == 0) {
    pthread_detach(thread);
  } else {
    std::fprintf(stderr, "heap_probe: cannot start its thread\n");
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
