// MainFramework::Run: start-up, start report, signal loop, release.
#include "framework/main_framework.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/qx_log.h"
#include "framework/failure_report.h"
#include "framework/signal_loop.h"

namespace quvex {

using base::kLogInfo;
using base::kLogWarn;
using base::Log;

MainFramework::MainFramework(const std::string& program_name, const std::string& short_name)
    : m_program_name(program_name), m_short_name(short_name) {}

MainFramework::~MainFramework() = default;

void MainFramework::AfterOptions() {}

void MainFramework::ReleaseWork() {}

PeriodicalCallPtr MainFramework::GetPeriodicalCall() { return PeriodicalCallPtr(); }

IfOptionsExtension* MainFramework::GetExtraOptions() { return nullptr; }

namespace {

// Puts "/dev/null" on descriptor `fd`. Failures are reported with perror,
// prefixed by `caller`, and stop nothing.
void PutDevNullOn(int fd, const std::string& caller) {
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd < 0) {
    std::perror((caller + ": open").c_str());
    return;
  }
  if (::dup2(null_fd, fd) < 0) {
    std::perror((caller + ": dup2").c_str());
    return;  // the new descriptor stays open, as nothing else can be done
  }
  if (null_fd != fd && ::close(null_fd) != 0) std::perror((caller + ": close").c_str());
}

}  // namespace

void KeepStandardErrorOpen() {
  if (::fcntl(2, F_GETFD) == -1 && errno == EBADF) PutDevNullOn(2, "KeepStandardErrorOpen");
}

void PrepareMonitorCommunication() {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(1, &writable);
  timeval no_wait{0, 0};
  if (::select(2, nullptr, &writable, nullptr, &no_wait) > 0) return;
  PutDevNullOn(1, "PrepareMonitorCommunication");
}

void WriteStartReport() {
  const char report = ' ';
  for (;;) {
    const ssize_t written = ::write(1, &report, 1);
    if (written == 1) return;
    if (written < 0 && errno != EAGAIN && errno != EINTR) {
      throw std::domain_error(std::string("error incommunicate with monitor: ") + std::strerror(errno));
    }
  }
}

int MainFramework::Run(int argc, char** argv) {
  bool failed = false;
  FailureReport report;
  try {
    boost::shared_ptr<ThreadsSignals> signals(new ThreadsSignals);
    if (!signals->InitialBlockSignals()) throw std::runtime_error("error in initialize InitialBlockSignals");
    ::umask(2);
    Log.SetName(m_short_name);
    KeepStandardErrorOpen();
    PrepareMonitorCommunication();
    std::unique_ptr<OptionsParser> options(new OptionsParser(argc, argv, m_program_name, GetExtraOptions()));
    gCheckOnly = options->IsCheckOnly();
    AfterOptions();

    boost::shared_ptr<ConfHolderShared> holder = GetConfHolder();
    boost::shared_ptr<ConfLoader> loader(new ConfLoader(holder.get(), options->GetTimeout()));
    if (!loader->Load(kDaemonConfigCode, m_program_name, static_cast<int>(::getpid()),
                      options->GetAgentAddress(), 0, nullptr, nullptr)) {
      throw std::runtime_error("error in reading conf from " + options->GetAgentAddress());
    }
    if (options->GetLevel()) base::SetStartupLogLevel(*options->GetLevel());
    InitWork(loader);
    InitializeInterfacePtr initializer = GetInitializer();
    if (!initializer) throw std::logic_error("MainFramework::Run: the work object gave no initializer");
    initializer->DoInitialize();
    if (!gCheckOnly) {
      WriteStartReport();
      PeriodicalCallPtr periodical = GetPeriodicalCall();
      if (periodical && !periodical->PeriodicalCall(true) && Log.IsWarnEnabled()) {
        Log.Write(kLogWarn, "error in PeriodicalCall");
      }
      // Started: what the loop logs is no reason of a failed start.
      report.StopRecording();
      signals->SetProgramName(m_program_name);
      signals->Init(holder, periodical, initializer);
      signals->InfinitSignalProcessor();
    }
    loader.reset();
    options.reset();
    signals.reset();
  } catch (const std::exception& e) {
    failed = true;
    report.Fatal(m_program_name, std::string("in main cycle: ") + e.what());
  } catch (...) {
    failed = true;
    report.Fatal(m_program_name, "unknown error in main function!");
  }
  if (gCheckOnly) {
    // Each verdict in one write, newline included: a line the log copies to
    // the console from another thread does not land inside it.
    if (failed) {
      std::cerr << "Options ERROR\n" << std::flush;
    } else {
      std::cout << "Options OK\n" << std::flush;
    }
  }
  ReleaseWork();
  if (Log.IsInfoEnabled()) Log.Write(kLogInfo, "Shutdown");
  // A check is asked by a caller who acts on its answer ("--check-only &&
  // kill -HUP"), and a reload with a broken configuration ends the daemon. A
  // real run that fails keeps status 0: its monitor takes the missing start
  // byte as the failure.
  return gCheckOnly && failed ? 1 : 0;
}

}  // namespace quvex
