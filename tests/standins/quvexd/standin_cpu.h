// Scanner work simulated as processor time, so that a benchmark can set the
// cost of a scan on the scanner's side (what a real engine spends on a small
// file) and see how much of it the client's own overhead still shows.
//
// Thread-safety: a plain function on the calling thread.
#ifndef QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_CPU_H_
#define QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_CPU_H_

#include <string>

namespace standin {

// Keeps the calling thread busy on `contents` until it has used `microseconds`
// of its own CPU time (CLOCK_THREAD_CPUTIME_ID): on a loaded machine the wall
// time grows, as a real scan's would, while the work stays the same.
void SpendThreadCpu(int microseconds, const std::string& contents);

}  // namespace standin

#endif  // QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_CPU_H_
