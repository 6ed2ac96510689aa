// Busy processor time for the stand-in's scans.
#include "standin_cpu.h"

#include <time.h>

#include <algorithm>
#include <cstdint>

namespace standin {

namespace {

constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
// The clock is read after each sweep over at most this many bytes (a few
// microseconds of work), so a scan overshoots its time by little.
constexpr std::size_t kSweepBytes = 4096;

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
  // a scan does, kept from being optimised away by the volatile sink.
  static const std::string kFiller(1024, 'q');
  const std::string& data = contents.empty() ? kFiller : contents;
  const std::size_t sweep = std::min(data.size(), kSweepBytes);
  uint64_t hash = kFnvOffset;
  volatile uint64_t sink = 0;
  do {
    for (std::size_t i = 0; i < sweep; ++i) hash = (hash ^ static_cast<unsigned char>(data[i])) * kFnvPrime;
    sink = hash;
  } while (ThreadCpuNanoseconds() < until);
  static_cast<void>(sink);
}

}  // namespace standin
