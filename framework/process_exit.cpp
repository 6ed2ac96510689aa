// FlushAndExit: the one way out of the process from the framework's fatal
// places and from the parents of daemonising.
#include "framework/process_exit.h"

#include <unistd.h>

#include <cstdio>

namespace quvex {

void FlushAndExit(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace quvex
