// ChildProcess: a shell command run as a child of the daemon, as
// "/bin/sh -c <command>".
//
// The daemon blocks its signals in every thread and holds sockets, pipes and
// files that are none of a child's business. A child started here therefore
// begins with an empty signal mask, every signal at its default disposition
// (but the C library's own reserved signals 32 and 33, which its spawn keeps
// ignored) and no descriptor of the daemon's but 0, 1 and 2 (standard input
// replaced by a pipe when the caller asks for one). Its end is read with waitpid, never
// through a SIGCHLD handler.
//
// Writing to a child that has closed its input gives EPIPE, not a SIGPIPE for
// the process, whatever the caller's signal mask.
//
// The destructor closes the pipe and waits for the child when the caller did
// not, so no child is left a zombie.
//
// Thread-safety: an instance is driven by one thread at a time. Any number of
// threads may start their own children at the same time.
#ifndef QUVEX_FRAMEWORK_CHILD_PROCESS_H_
#define QUVEX_FRAMEWORK_CHILD_PROCESS_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/qx_descriptor.h"

namespace quvex {
namespace framework {

class ChildProcess {
 public:
  enum InputMode {
    kInheritInput,  // the child reads the daemon's standard input
    kPipeInput,     // the child reads what WriteInput sends
  };

  // Starts the child. A child that cannot be started (no process, no pipe, or
  // the shell cannot be run) throws std::system_error with the error number.
  ChildProcess(const std::string& command, InputMode input);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return m_pid; }

  // Writes all size bytes to the child's standard input (kPipeInput only),
  // retrying after interruptions and short writes. False with errno set when
  // the write fails (EPIPE: the child no longer reads).
  bool WriteInput(const char* data, size_t size);

  // Closes the input pipe (the child sees its end), then waits for the child
  // and returns its wait status. A second call returns the same status.
  int Wait();

 private:
  pid_t m_pid = -1;
  base::Descriptor m_input;
  bool m_waited = false;
  int m_status = 0;
};

// Runs command with the daemon's standard input and waits for it: the wait
// status, or -1 with errno set when no child could be started.
int RunShellCommand(const std::string& command);

}  // namespace framework
}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_CHILD_PROCESS_H_
