// Daemonising of a process, asked for by the validation of the General keys
// (ConfHolderShared) at the start-up load, in two halves.
//
// PrepareDaemon, where the General keys are applied, does what the rest of
// the validation depends on: the working directory (General/ChDir), in which
// every relative path of the configuration is then checked and used. A
// check-only run takes the same directory with TakeWorkingDirectory, so that
// it finds what a daemonising start would. The forks wait for
// the end of the load (CompleteDaemon, called by the loader once the whole
// configuration has validated): every check of the configuration (the
// Logging keys, the program's own keys) then runs while the process is still
// the one that was started, and a failure reaches its standard error and its
// exit status instead of a detached process's /dev/null. A load that fails
// drops the request (CancelDaemon): the failing start ends in the
// foreground.
//
// The parents of the forks and every failure leave with FlushAndExit, so
// that no destructor or atexit handler of the original process runs twice or
// while other threads still use what it would tear down.
//
// Thread-safety: called on the loading thread. CompleteDaemon must not run
// while another thread performs IPC (the caller's loader closes its
// session); the process-wide flags are atomic.
#ifndef QUVEX_FRAMEWORK_DAEMONIZE_H_
#define QUVEX_FRAMEWORK_DAEMONIZE_H_

#include <string>

namespace quvex {

class IfConfLoader;

// The first half: ignores SIGTTOU, SIGTTIN and SIGTSTP; a process whose
// parent is init (getppid() 1) is left as it is from there on (no chdir, and
// CompleteDaemon does nothing). Otherwise it changes to `working_directory`
// when it is not empty and marks the forks as due. A failed chdir: ERROR
// line "Wrong General/ChDir option '" + directory + "': " + the system's
// text, FATAL line "chdir error:" + the system's text, the ERROR line's text
// on standard error after `program_name` and ": " (when a name is given),
// status 1. Does nothing when the process has been daemonised, or asked to
// be, already.
void PrepareDaemon(const std::string& working_directory, const std::string& program_name);

// The working directory that PrepareDaemon would take, taken without
// daemonising: nothing under init, else a change to `working_directory` when
// it is not empty. A failed change throws std::domain_error with the text of
// PrepareDaemon's ERROR line.
void TakeWorkingDirectory(const std::string& working_directory);

// The second half, when PrepareDaemon marked it due: forks (the parent ends
// with status 0), setsid, forks again (the parent ends with status 0), and
// reopens stdin, stdout and stderr on /dev/null. Only the grandchild
// returns. `loader` (may be null) closes its session before the first fork
// and reopens it in the grandchild. A failed fork, setsid or redirection:
// FATAL line, status 1. Does nothing when nothing is due.
void CompleteDaemon(IfConfLoader* loader);

// Forgets forks that PrepareDaemon marked due: the load that asked for them
// failed, and the process stays in the foreground to report it.
void CancelDaemon();

// Both halves at once; `loader` also names the program (GetComponent).
void SetDaemon(const std::string& working_directory, IfConfLoader* loader);

// True in a process in which PrepareDaemon has run (also when it found the
// process already under init).
bool IsDaemonized();

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_DAEMONIZE_H_
