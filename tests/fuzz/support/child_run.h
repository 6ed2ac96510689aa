// Running one input's work in a child process, for readers that end the
// process themselves (a command line that exits after its usage text or after
// a bad option).
//
// The child's edge counters are handed back into this process's counters, so
// libFuzzer still sees what the work covered. The child's standard output goes
// to /dev/null and its standard error is kept aside; when the child ends in
// any other way than by returning from the work or calling exit() (a
// sanitizer report, a signal, an uncaught exception), its standard error is
// printed and this process aborts, so libFuzzer records the input as a crash.
// A child whose parent dies (a libFuzzer timeout) is killed with it.
//
// exit() reaches the hand-back because the fuzz targets are linked with
// -Wl,--wrap=exit; outside a child the wrapper is the real exit().
//
// Thread-safety: one call at a time, from the fuzzing thread.
#ifndef QUVEX_TESTS_FUZZ_SUPPORT_CHILD_RUN_H_
#define QUVEX_TESTS_FUZZ_SUPPORT_CHILD_RUN_H_

#include <functional>

namespace quvex {
namespace fuzz {

// The child's exit status: 0 when the work returned, else the value it
// passed to exit().
int RunInChild(const std::function<void()>& work);

}  // namespace fuzz
}  // namespace quvex

#endif  // QUVEX_TESTS_FUZZ_SUPPORT_CHILD_RUN_H_
