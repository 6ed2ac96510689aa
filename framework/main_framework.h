// MainFramework: the base of a daemon's work object, and the run function
// that owns the whole life of the process.
//
// main() constructs the work object, calls Run(argc, argv), destroys the work
// object and returns Run's result. Run, on the main thread, before any other
// thread exists:
//   1. blocks the served signals (every later thread inherits the mask);
//   2. umask(2), names the main log after the short name, and re-opens
//      descriptor 1 on /dev/null when it is not writable;
//   3. parses the command line (OptionsParser ends the process for help,
//      version and a bad command line) and sets gCheckOnly;
//   4. loads the configuration from the agent into GetConfHolder() (kind 108,
//      the program name as component, the own pid); a level given on the
//      command line is applied again afterwards, over the configuration's;
//   5. InitWork(loader), then the initializer's DoInitialize;
//   6. unless check-only: writes the start report (one space byte on
//      descriptor 1), makes the first periodic call and serves signals until
//      shutdown; in check-only mode prints "Options OK" (stdout) or
//      "Options ERROR" (stderr) instead;
//   7. ReleaseWork, INFO "Shutdown", returns the exit status.
// A failure in steps 1 to 6 is logged at FATAL as "in main cycle: " + text
// ("unknown error in main function!" for an exception of no standard kind)
// and copied to standard error as one line, "<program name>: FATAL " + the
// same text, after the ERROR and WARN lines that the main thread logged
// during the start (the reasons of a refused configuration), unless the log copies its
// lines there already (failure_report.h). Run still
// releases the work. The status is 1 for a failed check-only run (its
// caller acts on the answer), 0 for everything else, a failed real start
// included (its monitor sees no start byte).
//
// Thread-safety: Run is called once, on the main thread.
#ifndef QUVEX_FRAMEWORK_MAIN_FRAMEWORK_H_
#define QUVEX_FRAMEWORK_MAIN_FRAMEWORK_H_

#include <string>

#include <boost/shared_ptr.hpp>

#include "framework/command_line.h"
#include "framework/conf_holder_shared.h"
#include "framework/conf_loader.h"
#include "framework/initialize_interface.h"
#include "framework/periodical_call.h"

namespace quvex {

class MainFramework {
 public:
  MainFramework(const std::string& program_name, const std::string& short_name);
  virtual ~MainFramework();

  MainFramework(const MainFramework&) = delete;
  MainFramework& operator=(const MainFramework&) = delete;

  // Called right after the command line has been read; does nothing here.
  virtual void AfterOptions();
  // Creates the daemon's parts after the first successful load; may keep the
  // loader.
  virtual void InitWork(boost::shared_ptr<ConfLoader> loader) = 0;
  // Drops what InitWork created; also runs after a failure before or inside
  // InitWork. Does nothing here.
  virtual void ReleaseWork();
  // The periodic task; none here.
  virtual PeriodicalCallPtr GetPeriodicalCall();
  // Never empty from InitWork on.
  virtual InitializeInterfacePtr GetInitializer() = 0;
  // The holder the loader fills; the same object for the whole run.
  virtual boost::shared_ptr<ConfHolderShared> GetConfHolder() = 0;
  // Extra command-line options; none here.
  virtual IfOptionsExtension* GetExtraOptions();

  // The whole run; see the file comment. Returns the exit status.
  int Run(int argc, char** argv);

  const std::string& GetProgramName() const { return m_program_name; }
  const std::string& GetShortName() const { return m_short_name; }

 private:
  std::string m_program_name;  // the component option overwrites it
  std::string m_short_name;
};

// Opens descriptor 2 on /dev/null when it is closed: the log's console copy
// and perror go there, and a closed one would be taken by the next file or
// socket the daemon opens, which would then receive them.
void KeepStandardErrorOpen();

// Re-opens descriptor 1 on /dev/null when it is not writable at this moment
// (closed, for example), so that the start report cannot fail for that.
// Failures are reported with perror and do not stop the start-up.
void PrepareMonitorCommunication();

// The start report to the monitor: one space byte on descriptor 1, repeated
// on EAGAIN and EINTR. Throws std::domain_error "error incommunicate with
// monitor: " + the system's text on any other error.
void WriteStartReport();

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_MAIN_FRAMEWORK_H_
