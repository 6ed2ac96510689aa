// ConfChildRun: runs the current test once more in a fresh process of the
// test program, for behaviour that belongs to a whole process: the first
// configuration load of a process (daemonising happens only there), the
// account switch, and a command line that ends the process.
//
// The parent calls Start (or Run) with named arguments; the child is the
// same test program started with a filter that selects only the current test
// and with the arguments in its environment, so the test body sees
// InChild() true and reads them with Arg(). The child's standard output and
// standard error go to the given file (read it to explain a failure).
//
// The child's TMPDIR is the directory of that file, the caller's scratch
// directory, so that whatever the child makes there (its own fixture's
// scratch directory too) goes when the caller removes its own: a child may
// end by _exit (a refused load, the parents of a daemonising one), where no
// destructor of its runs.
//
// A fresh process has no thread besides its main thread until its test
// makes one, which a fork of the running test program would not give.
//
// Thread-safety: driven by the test's thread.
#ifndef QUVEX_TESTS_FRAMEWORK_SUPPORT_CONF_CHILD_RUN_H_
#define QUVEX_TESTS_FRAMEWORK_SUPPORT_CONF_CHILD_RUN_H_

#include <sys/types.h>

#include <map>
#include <string>

namespace quvex {
namespace test_support {

class ConfChildRun {
 public:
  typedef std::map<std::string, std::string> Args;

  // True in the child started by Start.
  static bool InChild();
  // The argument of that name given to Start ("" when none).
  static std::string Arg(const std::string& name);

  // Starts the child; -1 (after a test failure) when it cannot be started.
  static pid_t Start(const Args& args, const std::string& output_path);
  // Waits up to 60 s for that child; its exit status, or -1 when it did not
  // exit normally in time (it is then killed).
  static int Wait(pid_t pid);
  // Start, then Wait.
  static int Run(const Args& args, const std::string& output_path);
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_FRAMEWORK_SUPPORT_CONF_CHILD_RUN_H_
