// exit() turned into an exception while a reader runs.
#include "fuzz/support/process_exit.h"

extern "C" void __real_exit(int status) __attribute__((noreturn));

namespace quvex {
namespace fuzz {
namespace {

bool g_catching = false;

// Disarms on every way out of the work.
class Catching {
 public:
  Catching() { g_catching = true; }
  ~Catching() { g_catching = false; }
};

}  // namespace

int RunCatchingExit(const std::function<void()>& work) {
  try {
    Catching catching;
    work();
  } catch (const ProcessExit& end) {
    return end.status;
  }
  return kReturned;
}

}  // namespace fuzz
}  // namespace quvex

extern "C" void __wrap_exit(int status) {
  if (quvex::fuzz::g_catching) throw quvex::fuzz::ProcessExit{status};
  __real_exit(status);
}
