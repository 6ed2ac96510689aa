// Figures of the daemon benchmark: a measure taken in several rounds reported
// as its median with its spread, and the process's own CPU time.
//
// On a shared machine one run of a few seconds swings with whatever else runs
// (cross-CPU wake-ups, other builds): a best-of-N hides that and a single run
// can land anywhere, so every comparison is made in rounds that alternate the
// two sides, and the median of the per-round figures is what is reported, the
// lowest and highest round beside it.
//
// Header-only, as the benchmarks compile no test support sources.
// Thread-safety: plain values and functions.
#ifndef QUVEX_BENCH_BENCH_FIGURES_H_
#define QUVEX_BENCH_BENCH_FIGURES_H_

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace quvex {
namespace bench {

// The per-round values of one measure.
class Rounds {
 public:
  void Add(double value) { m_values.push_back(value); }
  size_t Count() const { return m_values.size(); }
  double Last() const {
    if (m_values.empty()) throw std::logic_error("a measure without rounds");
    return m_values.back();
  }

  double Median() const {
    std::vector<double> sorted = Sorted();
    const size_t middle = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }
  double Min() const { return Sorted().front(); }
  double Max() const { return Sorted().back(); }

  // "0.53 (0.45-0.60)": the median, then the lowest and highest round, each
  // with `format` (one printf conversion for a double).
  std::string Text(const char* format) const {
    return Format(format, Median()) + " (" + Format(format, Min()) + "-" + Format(format, Max()) + ")";
  }

 private:
  static std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
  }
  std::vector<double> Sorted() const {
    if (m_values.empty()) throw std::logic_error("a measure without rounds");
    std::vector<double> sorted = m_values;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  std::vector<double> m_values;
};

// User and system CPU time of every thread of this process so far, in
// microseconds. Child processes (the stand-ins) are not counted: what a scan
// costs the scanner is not the client's cost.
inline double ProcessCpuMicroseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micro = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return micro(usage.ru_utime) + micro(usage.ru_stime);
}

}  // namespace bench
}  // namespace quvex

#endif  // QUVEX_BENCH_BENCH_FIGURES_H_
