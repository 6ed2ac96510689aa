// ThreadsSignals: the signal set, the loop and the reload/shutdown sequence.
#include "framework/signal_loop.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/qx_log.h"
#include "framework/failure_report.h"
#include "framework/process_exit.h"

namespace quvex {

using base::kLogDebug;
using base::kLogError;
using base::kLogFatal;
using base::kLogInfo;
using base::kLogWarn;
using base::Log;

namespace {

// The suspension time of a restart when the holder gives none.
constexpr int kDefaultRestartTimeout = 10;

void LogLine(int level, const std::string& text) {
  if (Log.IsEnabled(level)) Log.Write(level, text.c_str());
}

}  // namespace

void EmptySignalHandler(int) {}

void SetSignalHandler(int signal_number, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signal_number, &action, nullptr) != 0) {
    std::perror("sigaction");
    FlushAndExit(1);
  }
}

void IgnoreStopSignals() {
  for (const int signal_number : {SIGTTOU, SIGTTIN, SIGTSTP, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ}) {
    SetSignalHandler(signal_number, SIG_IGN);
  }
}

ThreadsSignals::ThreadsSignals() { sigemptyset(&m_signals); }

void ThreadsSignals::SetProgramName(const std::string& program_name) { m_program_name = program_name; }

std::string ThreadsSignals::ProgramName() const {
  return m_program_name.empty() ? Log.GetName() : m_program_name;
}

// Must run before any other thread starts so that every later thread inherits the mask.
// pthread_sigmask returns its error number instead of setting errno, so the number is copied into
// errno for LogErrorErrno to report.
bool ThreadsSignals::InitialBlockSignals() {
  if (sigemptyset(&m_signals) != 0) base::LogErrorErrno(Log, "ThreadsSignals:sigemptyset");
  for (const int signal_number : {SIGALRM, SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) {
    if (sigaddset(&m_signals, signal_number) != 0) base::LogErrorErrno(Log, "ThreadsSignals:sigaddset");
  }
  const int result = ::pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
  if (result != 0) {
    errno = result;
    base::LogErrorErrno(Log, "sigprocmask error");
    return false;
  }
  // Installed only after the mask is set. A write to a closed socket then fails with EPIPE, and
  // the blocked SIGPIPE waits for the loop's sigwait.
  SetSignalHandler(SIGPIPE, &EmptySignalHandler);
  IgnoreStopSignals();
  return true;
}

void ThreadsSignals::Init(const boost::shared_ptr<FrameworkParamsHolder>& params,
                          const PeriodicalCallPtr& periodical,
                          const InitializeInterfacePtr& initializer) {
  m_params = params;
  m_periodical = periodical;
  m_initializer = initializer;
  ArmAlarm();
}

// A period of 0 calls alarm(0), which cancels any pending alarm; 5 gives one SIGALRM in 5 s. A
// negative period leaves the current alarm as it is.
void ThreadsSignals::ArmAlarm() {
  if (m_params && m_params->GetPeriod() >= 0) ::alarm(static_cast<unsigned>(m_params->GetPeriod()));
}

// Like pthread_sigmask, sigwait returns an error number rather than setting errno; EINTR is
// retried and any other error ends the loop with false.
bool ThreadsSignals::InfinitSignalProcessor() {
  try {
    for (;;) {
      int signal_number = 0;
      const int result = ::sigwait(&m_signals, &signal_number);
      if (result == EINTR) {
        LogLine(kLogDebug, "InfinitSignalProcessor: sigwait interrupted");
        continue;
      }
      if (result != 0) {
        LogLine(kLogError, std::string("sigwait error: ") + std::strerror(result));
        return false;
      }
      switch (signal_number) {
        case SIGHUP:
          LogLine(kLogInfo, "catch signal SIGHUP");
          // Restart(false) can end up in Shutdown when a SIGINT or SIGTERM was taken during the
          // wait. That sets m_shut_down, so the loop must then end with true instead of waiting
          // again.
          if (m_initializer && !Restart(false)) return false;
          if (m_shut_down) return true;
          break;
        case SIGINT:
        case SIGTERM:
          return Shutdown(signal_number);
        case SIGUSR1:
          LogLine(kLogInfo, "catch signal SIGUSR1");
          if (m_initializer) m_initializer->DumpThreads();
          break;
        case SIGUSR2:
          LogLine(kLogInfo, "catch signal SIGUSR2");
          if (m_initializer) m_initializer->OnSigUsr2();
          break;
        case SIGPIPE:
          LogLine(kLogWarn, "Catch SIGPIPE signal");
          break;
        case SIGALRM:
          LogLine(kLogDebug, "InfinitSignalProcessor: SIGALRM");
          if (m_periodical) m_periodical->PeriodicalCall(false);
          // alarm is one-shot, so the loop re-arms it after each SIGALRM. The period is read again
          // each time, so a reload that changes it takes effect at the next tick.
          if (m_params && m_params->GetPeriod() >= 0) {
            const int period = m_params->GetPeriod();
            LogLine(kLogDebug, "period before next SIGALRM generated is set to " + std::to_string(period) + " s");
            ::alarm(static_cast<unsigned>(period));
          }
          break;
        default:
          LogLine(kLogWarn, "sigwait received unknown signal " + std::to_string(signal_number));
          break;
      }
    }
  } catch (const std::exception& e) {
    LogLine(kLogError, std::string("error during signal processing: ") + e.what());
    return false;
  }
}

// Both signals are blocked, so they stay pending until taken. The set holds only those pending
// now, and with a zero timeout sigtimedwait consumes one without blocking. When none is pending it
// returns -1, which becomes 0 here.
int ThreadsSignals::TakePendingShutdown() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  sigset_t shutdown;
  sigemptyset(&shutdown);
  for (const int signal_number : {SIGINT, SIGTERM}) {
    if (sigismember(&pending, signal_number) == 1) sigaddset(&shutdown, signal_number);
  }
  const timespec no_wait{0, 0};
  const int taken = ::sigtimedwait(&shutdown, nullptr, &no_wait);
  return taken > 0 ? taken : 0;
}

// m_shut_down is set before Restart(true). Thus a shutdown served from inside a reload still ends
// the loop when control returns to the SIGHUP case.
bool ThreadsSignals::Shutdown(int signal_number) {
  LogLine(kLogInfo, std::string("catch signal ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") +
                        ". Going to shutdown...");
  m_shut_down = true;
  return m_initializer ? Restart(true) : true;
}

bool ThreadsSignals::Restart(bool stop) {
  // Without params, or with a negative value, the timeout falls back to 10. For example, a
  // configured -1 gives 10 seconds per StopConnections wait. Callers only call Restart with
  // m_initializer set.
  const int timeout = m_params && m_params->GetMaxTimeoutForThreadActivity() >= 0
                          ? m_params->GetMaxTimeoutForThreadActivity()
                          : kDefaultRestartTimeout;
  // Recorded from here: a reload that fails names its reasons on standard
  // error as a failed start does.
  FailureReport report;
  try {
    m_initializer->BeforeRestart();
    m_initializer->BlockPools(stop);
    // A shutdown tries StopConnections once and returns true whatever it reports. Only a reload
    // waits for the connections.
    if (stop) {
      m_initializer->StopConnections(timeout);
      return true;
    }
    // The reload rewrites the configuration that a running connection reads,
    // so it waits for every connection to halt, however long a slow peer
    // holds one: a reload must never end the daemon for that.
    while (!m_initializer->StopConnections(timeout)) {
      LogLine(kLogWarn, "connections not suspended within " + std::to_string(timeout) +
                            " seconds, still waiting");
    }
    // A shutdown asked for while the reload waited comes first: loading a
    // configuration only to drop it would delay it for nothing.
    if (const int signal_number = TakePendingShutdown()) return Shutdown(signal_number);
    LogLine(kLogDebug, "All threads in idle state -> going to reload configuration");
    // A failed load leaves the pools blocked and the connections stopped. The stop flag then lets
    // threads held by the pause check go.
    if (!m_initializer->ReloadConf()) {
      report.Fatal(ProgramName(), "Error in config loading");
      BaseThreadsPool::SetStopProcess();
      return false;
    }
    // Order: initialize with the new configuration, re-arm the alarm for a possibly changed
    // period, release the pools, and only then restart the connections that feed them.
    m_initializer->DoInitialize();
    ArmAlarm();
    m_initializer->UnblockPools();
    m_initializer->StartConnections();
    return true;
  } catch (const std::exception& e) {
    report.Fatal(ProgramName(), std::string("error in program reloading: ") + e.what());
    // The pools stay blocked and the connections suspended until the work
    // objects go; from now on nothing is held any more.
    BaseThreadsPool::SetStopProcess();
    return false;
  }
}

}  // namespace quvex
