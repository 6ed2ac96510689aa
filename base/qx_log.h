// Log channels: LogClass, the program's main channel `Log` and the IPC
// channel returned by IpcLog().
//
// A channel holds its own level, syslog facility, console flag and name. The
// output (syslog, or one log file) is shared by every channel of the process:
// SetTarget/Configure on any channel switches it for all of them.
//
// Line layout (levels 1 FATAL .. 5 DEBUG, 6 ALL, 0 OFF):
//   syslog:  "[<thread id>] <name><label>[<context> ]<message>"
//   file:    "<ctime stamp> " + the syslog form + "\n"
//   stderr:  "<asctime stamp> " + the syslog form + "\n"   (console flag only)
// where <label> is " FATAL ", " ERROR ", " WARN ", " INFO ", " DEBUG ",
// " ALL " or " OFF " and <context> is the calling thread's QxNDC top string.
// On every output, the name, the context and the message are written in their
// display form (qx_log_escape.h: control characters, the characters that
// reorder or break the text, and bytes that are not UTF-8 as "\n", "\r",
// "\t", "\xNN"; a backslash as "\\"), because messages carry user file
// names: a newline must not forge a line, nor an escape sequence reach a
// terminal, nor a name pass for another. Callers hand the raw text; it is
// escaped here once.
//
// Callers test the level first (IsDebugEnabled() ...), then build the text
// and hand it to Write(), which does no level test of its own.
//
// Lifetime: the shared log state, `Log` and the "ipc" channel are built before
// main() and are never destroyed, so threads that are never joined can still
// log while the process exits.
//
// Thread-safety: any thread may write through any channel at any time. The
// output, to the file or to syslog, is serialised by one process-wide mutex
// (one whole line per write), which fork hooks hold across a fork, so a forked
// child can always log. A channel's level, facility, console flag and name
// are read without a lock, so the settings may be changed while other threads
// log.
#ifndef QUVEX_BASE_QX_LOG_H_
#define QUVEX_BASE_QX_LOG_H_

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

#include <boost/shared_ptr.hpp>

namespace quvex {
namespace base {

// Numeric log levels.
enum LogLevel {
  kLogOff = 0,
  kLogFatal = 1,
  kLogError = 2,
  kLogWarn = 3,
  kLogInfo = 4,
  kLogDebug = 5,
  kLogAll = 6,
};

// Default settings of a new channel: DEBUG to syslog with LOG_MAIL (16).
constexpr int kLogDefaultLevel = kLogDebug;
constexpr int kLogDefaultFacility = 16;

// The file name that selects syslog output in SetTarget/Configure.
constexpr const char kSyslogTargetName[] = "syslog";

class LogClass {
 public:
  explicit LogClass(const std::string& name);
  virtual ~LogClass();

  LogClass(const LogClass&) = delete;
  LogClass& operator=(const LogClass&) = delete;

  // Level tests: level above 0, 1, 2, 3 and 4 respectively.
  bool IsFatalEnabled() const;
  bool IsErrorEnabled() const;
  bool IsWarnEnabled() const;
  bool IsInfoEnabled() const;
  bool IsDebugEnabled() const;
  // Own level at or above `level`.
  bool IsEnabled(int level) const;

  void SetLevel(int level);
  void SetName(const std::string& name);
  void SetPrintToConsole(bool console);

  int GetLevel() const;
  int GetFacility() const;
  bool GetPrintToConsole() const;
  std::string GetName() const;

  // "info" 4, "debug" 5, "alert" 3, "error" 2, "quiet" 0, without regard to
  // case; anything else throws std::invalid_argument "Error in level value "
  // + text + ". Use Quiet | Error | Alert | Info | Debug".
  static int ParseLevel(const std::string& text);
  void SetLevelByName(const std::string& text);

  // Copies level, facility and console flag of `other` (nothing when other is
  // this channel), then fixes the name: it stays when it begins with other's
  // name; else an empty name becomes other's name and a non-empty one becomes
  // other's name + "." + own name.
  void CopySettings(const LogClass& other);
  // CopySettings(other), then SetLevel(ParseLevel(level_text)) when the text
  // is not empty (a bad text throws after the settings were copied).
  void Inherit(const LogClass& other, const std::string& level_text);

  // Stores level and facility, then selects the process-wide output: a file
  // name other than null, "" and "syslog" (case-sensitive) opens that file for
  // appending (close-on-exec); anything else selects syslog. The new file is
  // opened before the old one is closed. A file that cannot be opened throws
  // std::domain_error "error in open log file " + name + " for writing: " +
  // strerror(errno) and leaves the previous output and console flag in place.
  // Sets the console flag and returns true. check_only and layout are ignored.
  bool SetTarget(const char* file_name, const int& level, int facility,
                 bool console, bool check_only, const std::string& layout);
  // Parses the facility, then the level (either may throw std::invalid_argument
  // before anything changes), then SetTarget.
  bool Configure(const char* file_name, const std::string& level_text,
                 const std::string& facility_text, bool console,
                 bool check_only, const std::string& layout);

  // Writes one line at `level` (1..5 by callers); no level test. A message
  // given with its length is written whole, NUL characters included (as
  // "\x00"); a C string ends at its first NUL, a null one is empty.
  void Write(int level, std::string_view message) const;
  void Write(int level, const char* message) const;
  // printf-style writing after a level test; always returns true.
  bool Printf(int level, const char* format, ...) const
      __attribute__((format(printf, 3, 4)));

  // Local save hook. Nothing in the programs sets the flag or the hook; when
  // both are set, LocalSave hands the message to the string the hook returns:
  // flag 0x10 replaces its text, flag 0x20 appends a time-stamped line.
  typedef std::string* (*LocalSaveTarget)();
  static bool m_need_local_save_log;
  static LocalSaveTarget m_local_callback;
  void LocalSave(int flags, const std::string& message) const;

  struct Pimpl;

 private:
  std::unique_ptr<Pimpl> m_pimpl;
};

typedef boost::shared_ptr<LogClass> LogClassPtr;

// A new channel held by a shared pointer.
LogClassPtr MakeLogClass(const std::string& name);

// The program's main channel. It is created before main() with the name
// "quvex-nss"; a program that wants another name sets it with SetName().
extern LogClass& Log;
constexpr const char kMainLogDefaultName[] = "quvex-nss";

// The IPC libraries' channel, named "ipc".
LogClass& IpcLog();

// "Daemon" 24, "Mail" 16, "Local0".."Local7" 128..184, without regard to case;
// anything else throws std::invalid_argument "Error in SyslogFacility value "
// + name + ". Use Daemon | Mail | Local0-7\n".
int ParseSyslogFacility(const char* name);

// Log.SetLevelByName(text), then IpcLog().Inherit(Log, text); an empty text
// changes nothing.
void SetStartupLogLevel(const std::string& level_text);
// Log.SetLevel(3), then IpcLog().Inherit(Log, "alert").
void SetAlertLogLevel();
// Syslog priority -> level: 0,1,2 -> 1; 3 -> 2; 4 -> 3; 7 -> 5; else 4.
int LevelFromSyslogPriority(unsigned priority);

// Appends the formatted text to out. Conversions: %s (C string; null prints
// "(null)"), %u (unsigned int), %i (int); '%' followed by any other character
// appends that character; a trailing '%' is copied and ends the scan.
void FormatLogArgs(const char* format, va_list args, std::string& out);

// At ERROR when enabled: the formatted text + ": " + strerror(errno), or
// + ": See above" when errno is 0. errno is the value at the call.
void LogErrorErrno(LogClass& log, const char* format, ...);
void LogErrorErrno(const LogClassPtr& log, const char* format, ...);
// At FATAL when enabled: the formatted text + ": " + strerror(errno); then
// abort() or exit(1).
[[noreturn]] void LogFatalErrnoAbort(LogClass& log, const char* format, ...);
[[noreturn]] void LogFatalErrnoAbort(const LogClassPtr& log,
                                     const char* format, ...);
[[noreturn]] void LogFatalErrnoExit(LogClass& log, const char* format, ...);
[[noreturn]] void LogFatalErrnoExit(const LogClassPtr& log, const char* format,
                                    ...);

// The syslog output seam. Every line meant for syslog goes through the
// installed sink with its priority (facility | level priority) and the whole
// line; the default sink calls syslog(priority, "%s", line). Tests install a
// capturing sink; nullptr restores the default. Returns the previous sink.
typedef void (*SyslogSink)(int priority, const char* line);
SyslogSink SetSyslogSink(SyslogSink sink);

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_LOG_H_
