// Busy processor time for the stand-in's scans.
#include "standin_cpu.h"

#include <time.h>

#include <cstdint>

namespace standin {

namespace {

int64_t ThreadCpuNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void SpendThreadCpu(int microseconds, const std::string& contents) {
  if (microseconds <= 0) return;
  const int64_t until = ThreadCpuNanoseconds() + static_cast<int64_t>(microseconds) * 1000;
  // A hash over the contents, again and again: memory reads and arithmetic as
  // a scan does, kept alive by the volatile sink. The clock is read between
  // sweeps of at most 4 KiB (a few microseconds), so the overshoot is small.
  uint64_t hash = 1469598103934665603ull;
  volatile uint64_t sink = 0;
  const std::size_t sweep = contents.empty() ? 0 : (contents.size() < 4096 ? contents.size() : 4096);
  do {
    for (std::size_t i = 0; i < sweep; ++i) hash = (hash ^ static_cast<unsigned char>(contents[i])) * 1099511628211ull;
    if (sweep == 0) {
      for (int i = 0; i < 1024; ++i) hash = (hash ^ static_cast<uint64_t>(i)) * 1099511628211ull;
    }
    sink = hash;
  } while (ThreadCpuNanoseconds() < until);
  static_cast<void>(sink);
}

}  // namespace standin
