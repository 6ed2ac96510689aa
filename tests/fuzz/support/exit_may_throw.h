// Included first (-include) into the fuzz targets' own compilation of a
// command-line reader's source, never into the libraries: the C library's
// functions, exit() among them, are declared without noexcept, so the
// compiler gives every call of exit() the unwinding path that a thrown
// ProcessExit (process_exit.h) needs to leave the reader with its destructors
// run. The reader's code is the project's own, compiled unchanged.
#ifndef QUVEX_TESTS_FUZZ_SUPPORT_EXIT_MAY_THROW_H_
#define QUVEX_TESTS_FUZZ_SUPPORT_EXIT_MAY_THROW_H_

#include <features.h>

#undef __THROW
#define __THROW

#endif  // QUVEX_TESTS_FUZZ_SUPPORT_EXIT_MAY_THROW_H_
