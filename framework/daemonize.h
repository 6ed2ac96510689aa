// Daemonising of a process, run from the validation of the General keys
// (ConfHolderShared) at the start-up load.
//
// The parents of the forks and every failure leave with FlushAndExit, so
// that no destructor or atexit handler of the original process runs twice or
// while other threads still use what it would tear down.
//
// Thread-safety: called on the loading thread. SetDaemon must not run while
// another thread performs IPC (the caller's loader closes its session); its
// process-wide flag is atomic.
#ifndef QUVEX_FRAMEWORK_DAEMONIZE_H_
#define QUVEX_FRAMEWORK_DAEMONIZE_H_

#include <string>

namespace quvex {

class IfConfLoader;

// Detaches the process from its terminal: ignores SIGTTOU, SIGTTIN and
// SIGTSTP; a process whose parent is init (getppid() 1) is left as it is
// from there on (no fork, no chdir, no redirection). Otherwise it forks
// (the parent ends with status 0), setsid, forks again (the
// parent ends with status 0), changes to `working_directory` when it is not
// empty, and reopens stdin, stdout and stderr on /dev/null. Only the
// grandchild returns. `loader` (may be null) closes its session before the
// first fork and reopens it in the grandchild. A failed fork, setsid, chdir
// or redirection: FATAL line, status 1. Does nothing when the process has
// been daemonised already.
void SetDaemon(const std::string& working_directory, IfConfLoader* loader);

// True in a process in which SetDaemon has run (also when it found the
// process already under init).
bool IsDaemonized();

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_DAEMONIZE_H_
