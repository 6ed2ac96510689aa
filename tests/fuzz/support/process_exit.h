// Running a reader that ends the process itself (a command line that exits
// after its usage text or a bad option) once per input, in this process.
//
// The fuzz targets are linked with -Wl,--wrap=exit: while RunCatchingExit runs
// its work, exit() throws ProcessExit instead of ending the process, and the
// status comes back as RunCatchingExit's result; at any other time exit() is
// the real one. For the throw to leave the reader cleanly, the reader's source
// is compiled into the target with exit_may_throw.h included first.
//
// Thread-safety: one call at a time, from the fuzzing thread.
#ifndef QUVEX_TESTS_FUZZ_SUPPORT_PROCESS_EXIT_H_
#define QUVEX_TESTS_FUZZ_SUPPORT_PROCESS_EXIT_H_

#include <functional>

namespace quvex {
namespace fuzz {

struct ProcessExit {
  int status;
};

// kReturned when the work returned, else the status it passed to exit().
constexpr int kReturned = -1;
int RunCatchingExit(const std::function<void()>& work);

}  // namespace fuzz
}  // namespace quvex

#endif  // QUVEX_TESTS_FUZZ_SUPPORT_PROCESS_EXIT_H_
