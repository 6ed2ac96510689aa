// ThreadsSignals: every asynchronous signal of the daemon, handled
// synchronously on the main thread.
//
// Before any other thread exists the run function blocks SIGALRM, SIGHUP,
// SIGINT, SIGTERM, SIGPIPE, SIGUSR1 and SIGUSR2 (InitialBlockSignals); every
// later thread inherits the mask, so these signals reach only the loop's
// sigwait. SIGPIPE also gets a handler that does nothing, so a write to a
// closed socket fails with EPIPE; SIGTTOU, SIGTTIN, SIGTSTP, SIGVTALRM,
// SIGPROF, SIGXCPU and SIGXFSZ are ignored.
//
// The loop (InfinitSignalProcessor):
//   SIGHUP          reload (Restart(false)); a failed reload ends the loop.
//                   The reload waits for the connections to
//                   halt as long as it takes, with a WARN line each time the
//                   restart timeout passes; a SIGINT or SIGTERM that arrived
//                   meanwhile is then served instead of the reload
//   SIGINT, SIGTERM shutdown (Restart(true)); ends the loop
//   SIGALRM         the periodic task, then the alarm re-armed with the
//                   configured period (a negative period arms none)
//   SIGUSR1/SIGUSR2 the initializer's DumpThreads / OnSigUsr2
//   SIGPIPE         a WARN line
// A std::exception of an action ends the loop with false. A failed reload
// sets the process-wide stop flag, so nothing is held any more while the work
// objects are torn down; its FATAL line ("Error in config loading" or "error
// in program reloading: " + reason), with the ERROR and WARN lines the
// reload wrote before it, is copied to standard error as a failed start's is
// (failure_report.h).
//
// Thread-safety: everything runs on the main thread.
#ifndef QUVEX_FRAMEWORK_SIGNAL_LOOP_H_
#define QUVEX_FRAMEWORK_SIGNAL_LOOP_H_

#include <signal.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "framework/conf_holder.h"
#include "framework/initialize_interface.h"
#include "framework/periodical_call.h"

namespace quvex {

class ThreadsSignals {
 public:
  // An empty signal set and no bound objects.
  ThreadsSignals();

  ThreadsSignals(const ThreadsSignals&) = delete;
  ThreadsSignals& operator=(const ThreadsSignals&) = delete;

  // Builds the set and blocks it in the calling thread (failures of the set
  // operations are logged and ignored); then the SIGPIPE handler and the
  // ignored signals. False, after "sigprocmask error" with the system's text,
  // when the mask cannot be set.
  bool InitialBlockSignals();
  // Binds the three objects (each may be empty), replacing earlier ones, and
  // arms the first alarm when the period is 0 or more.
  void Init(const boost::shared_ptr<FrameworkParamsHolder>& params,
            const PeriodicalCallPtr& periodical,
            const InitializeInterfacePtr& initializer);
  // The loop; true after a shutdown, false after a failure.
  bool InfinitSignalProcessor();
  // The common part of reload and shutdown; see the file comment.
  bool Restart(bool stop);
  // The name a failed reload gives its lines on standard error
  // (failure_report.h); the main log's name until set.
  void SetProgramName(const std::string& program_name);

 private:
  // Takes a pending SIGINT or SIGTERM without waiting; its number, or 0.
  int TakePendingShutdown();
  // The shutdown action of SIGINT and SIGTERM; ends the loop.
  bool Shutdown(int signal_number);
  // Re-arms the alarm with the bound period when it is 0 or more.
  void ArmAlarm();
  std::string ProgramName() const;

  sigset_t m_signals;
  boost::shared_ptr<FrameworkParamsHolder> m_params;
  PeriodicalCallPtr m_periodical;
  InitializeInterfacePtr m_initializer;
  bool m_shut_down = false;  // a shutdown was served: the loop ends
  std::string m_program_name;
};

// sigaction with an empty handler mask and SA_RESTART; on failure
// perror("sigaction") and the process ends with status 1.
void SetSignalHandler(int signal_number, void (*handler)(int));
// SIG_IGN for SIGTTOU, SIGTTIN, SIGTSTP, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ.
void IgnoreStopSignals();
// A handler that does nothing.
void EmptySignalHandler(int signal_number);

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_SIGNAL_LOOP_H_
