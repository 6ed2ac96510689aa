// Log channels: line assembly, the shared output (syslog or one log file),
// the level and facility names, and the printf-like helpers.
//
// The process-wide state (current log file and its mutex) and the two global
// channels are built before main() and deliberately never destroyed: threads
// that are never joined may still log while static destructors run at exit.
#include "base/qx_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "base/qx_descriptor.h"
#include "base/qx_file_trust.h"
#include "base/qx_local_time.h"
#include "base/qx_log_escape.h"
#include "base/qx_log_recorder.h"
#include "base/qx_ndc.h"
#include "base/qx_open_without_links.h"

namespace quvex {
namespace base {

namespace {

struct LevelInfo {
  const char* label;
  int priority;
};

// Indexed by level 0..6.
const LevelInfo kLevels[] = {
    {" OFF ", LOG_EMERG},  {" FATAL ", LOG_CRIT},  {" ERROR ", LOG_ERR},
    {" WARN ", LOG_WARNING}, {" INFO ", LOG_INFO}, {" DEBUG ", LOG_DEBUG},
    {" ALL ", LOG_DEBUG},
};

const LevelInfo& InfoFor(int level) {
  if (level < kLogOff) level = kLogOff;
  if (level > kLogAll) level = kLogAll;
  return kLevels[level];
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// One open log file (OpenLogFile).
class FileOutput {
 public:
  FileOutput(int fd, const std::string& name) : m_fd(fd), m_name(name) {}
  ~FileOutput() { ::close(m_fd); }
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  // Writes the whole text; failures are not reported.
  void WriteAll(const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(m_fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int m_fd;
  std::string m_name;
};

// Opens the log file for appending (close-on-exec, so that commands the
// daemon starts never inherit it; appending, so that every line lands at the
// end even when another process appends too). The lines carry names that
// users chose. In a directory that somebody besides root and this process's
// user may write, a link put at the file's name would turn them into a write
// to any file, and a FIFO would hold every thread that logs: there the file
// must be a regular file reached without a link (EINVAL for any other kind).
// A link in a directory nobody else may write is the administrator's own.
int OpenLogFile(const char* file_name) {
  if (DirectoryWritableOnlyBy(DirectoryOf(file_name), ::geteuid())) {
    return ::open(file_name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  }
  struct stat info;
  Descriptor file = OpenForWritingWithoutLinks(file_name, O_APPEND, &info);
  if (file.IsValid() && !S_ISREG(info.st_mode)) {
    ::close(file.Release());  // under the log's lock: Close would log
    errno = EINVAL;
  }
  return file.Release();
}

// The process-wide output shared by all channels. m_lock guards m_file and
// every line written, to the file or to syslog.
struct LogState {
  boost::mutex m_lock;
  std::unique_ptr<FileOutput> m_file;
};

LogState& State();

// fork() keeps only the calling thread: a lock held by another thread at that
// moment would stay held in the child for ever, and so would syslog's own
// lock, which is only taken under m_lock. The hooks hold m_lock across the
// fork, so a child can always log.
void LockForFork() { State().m_lock.lock(); }
void UnlockAfterFork() { State().m_lock.unlock(); }

LogState& State() {
  static LogState* state = [] {
    LogState* made = new LogState;  // never destroyed (see top)
    // The file output converts the time under m_lock: a fork must take
    // m_lock first, so the conversions' handlers are registered before ours
    // (the prepare handlers run last registered first).
    RegisterLocalTimeForkHandlers();
    pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockAfterFork);
    return made;
  }();
  return *state;
}

void DefaultSyslogSink(int priority, const char* line) {
  syslog(priority, "%s", line);
}

std::atomic<SyslogSink> g_syslog_sink{&DefaultSyslogSink};

// A time stamp of 24 characters followed by one blank: the ctime form of now,
// which is also the asctime form of its local time.
std::string TimeStamp() {
  std::string stamp = CtimeText(time(nullptr));
  if (!stamp.empty() && stamp.back() == '\n') stamp.back() = ' ';
  return stamp;
}

}  // namespace

// The per-channel settings. Level, facility and console flag are read on
// every line by any thread while the main thread may set them, hence atomics.
// So is the name: every line reads it, and a lock taken there could be held
// by another thread when the process forks. Each name is an immutable string
// kept until the channel ends; m_name_lock only serialises the changes.
struct LogClass::Pimpl {
  explicit Pimpl(const std::string& name) { Store(name); }

  const std::string& Name() const { return *m_name.load(std::memory_order_acquire); }
  // m_name_lock held, or during construction.
  void Store(const std::string& name) {
    m_names.push_back(std::unique_ptr<const std::string>(new std::string(name)));
    m_name.store(m_names.back().get(), std::memory_order_release);
  }

  std::atomic<int> m_level{kLogDefaultLevel};
  std::atomic<int> m_facility{kLogDefaultFacility};
  std::atomic<bool> m_console{false};
  std::mutex m_name_lock;
  std::atomic<const std::string*> m_name{nullptr};
  std::vector<std::unique_ptr<const std::string>> m_names;  // every name set
};

bool LogClass::m_need_local_save_log = false;
LogClass::LocalSaveTarget LogClass::m_local_callback = nullptr;

LogClass::LogClass(const std::string& name) : m_pimpl(new Pimpl(name)) {}

LogClass::~LogClass() = default;

bool LogClass::IsFatalEnabled() const { return GetLevel() > kLogOff; }
bool LogClass::IsErrorEnabled() const { return GetLevel() > kLogFatal; }
bool LogClass::IsWarnEnabled() const { return GetLevel() > kLogError; }
bool LogClass::IsInfoEnabled() const { return GetLevel() > kLogWarn; }
bool LogClass::IsDebugEnabled() const { return GetLevel() > kLogInfo; }
bool LogClass::IsEnabled(int level) const { return GetLevel() >= level; }

void LogClass::SetLevel(int level) {
  m_pimpl->m_level.store(level, std::memory_order_relaxed);
}

void LogClass::SetName(const std::string& name) {
  std::lock_guard<std::mutex> guard(m_pimpl->m_name_lock);
  m_pimpl->Store(name);
}

void LogClass::SetPrintToConsole(bool console) {
  m_pimpl->m_console.store(console, std::memory_order_relaxed);
}

int LogClass::GetLevel() const {
  return m_pimpl->m_level.load(std::memory_order_relaxed);
}

int LogClass::GetFacility() const {
  return m_pimpl->m_facility.load(std::memory_order_relaxed);
}

bool LogClass::GetPrintToConsole() const {
  return m_pimpl->m_console.load(std::memory_order_relaxed);
}

std::string LogClass::GetName() const {
  return m_pimpl->Name();
}

int LogClass::ParseLevel(const std::string& text) {
  static const struct {
    const char* name;
    int level;
  } kNames[] = {{"info", kLogInfo},   {"debug", kLogDebug}, {"alert", kLogWarn},
                {"error", kLogError}, {"quiet", kLogOff}};
  for (const auto& entry : kNames) {
    if (strcasecmp(text.c_str(), entry.name) == 0 &&
        text.size() == strlen(entry.name)) {
      return entry.level;
    }
  }
  throw std::invalid_argument("Error in level value " + text +
                              ". Use Quiet | Error | Alert | Info | Debug");
}

void LogClass::SetLevelByName(const std::string& text) {
  SetLevel(ParseLevel(text));
}

void LogClass::CopySettings(const LogClass& other) {
  if (&other == this) return;
  SetLevel(other.GetLevel());
  m_pimpl->m_facility.store(other.GetFacility(), std::memory_order_relaxed);
  SetPrintToConsole(other.GetPrintToConsole());

  const std::string other_name = other.GetName();
  std::lock_guard<std::mutex> guard(m_pimpl->m_name_lock);
  const std::string& own = m_pimpl->Name();
  if (own.compare(0, other_name.size(), other_name) == 0) return;
  m_pimpl->Store(own.empty() ? other_name : other_name + "." + own);
}

void LogClass::Inherit(const LogClass& other, const std::string& level_text) {
  CopySettings(other);
  if (!level_text.empty()) SetLevel(ParseLevel(level_text));
}

bool LogClass::SetTarget(const char* file_name, const int& level, int facility,
                         bool console, bool /*check_only*/,
                         const std::string& /*layout*/) {
  SetLevel(level);
  m_pimpl->m_facility.store(facility, std::memory_order_relaxed);

  LogState& state = State();
  {
    boost::mutex::scoped_lock lock(state.m_lock);
    std::unique_ptr<FileOutput> next;
    if (file_name != nullptr && file_name[0] != '\0' &&
        strcmp(file_name, kSyslogTargetName) != 0) {
      const int fd = OpenLogFile(file_name);
      if (fd < 0) {
        const int err = errno;
        throw std::domain_error(std::string("error in open log file ") +
                                file_name + " for writing: " + ErrnoText(err));
      }
      next.reset(new FileOutput(fd, file_name));
    }
    // The new file is open before the old one closes, so re-opening the same
    // name (after a rotation) loses no line.
    state.m_file.swap(next);
  }
  SetPrintToConsole(console);
  return true;
}

bool LogClass::Configure(const char* file_name, const std::string& level_text,
                         const std::string& facility_text, bool console,
                         bool check_only, const std::string& layout) {
  const int facility = ParseSyslogFacility(facility_text.c_str());
  const int level = ParseLevel(level_text);
  return SetTarget(file_name, level, facility, console, check_only, layout);
}

void LogClass::Write(int level, const char* message) const {
  Write(level, std::string_view(message != nullptr ? message : ""));
}

void LogClass::Write(int level, std::string_view message) const {
  const LevelInfo& info = InfoFor(level);
  const int priority = GetFacility() | info.priority;

  // "[" thread id "] " + name + label + [context + " "] + message: everything
  // after the thread id in its display form on every output
  // (qx_log_escape.h): messages carry user file names, and a name must
  // neither forge a line nor drive the terminal of whoever reads the log.
  // Callers hand raw text, so each line is escaped here once. The name is
  // read in place: every name a channel has had lives as long as it does.
  const std::string& name = m_pimpl->Name();
  std::string line;
  line.reserve(name.size() + std::strlen(info.label) + message.size() + 64);
  char digits[24];
  line += '[';
  line.append(digits, std::to_chars(digits, digits + sizeof digits,
                                    static_cast<unsigned long>(pthread_self())).ptr);
  line += "] ";
  AppendForDisplay(line, name);
  const std::size_t shown_from = line.size() + 1;  // the level word
  line += info.label;
  if (!QxNDC::IsEmpty()) {
    AppendForDisplay(line, QxNDC::Top());
    line += ' ';
  }
  AppendForDisplay(line, message);

  const bool console = GetPrintToConsole();
  if (!console) LogRecorder::Offer(level, std::string_view(line).substr(shown_from));

  LogState& state = State();
  {
    boost::mutex::scoped_lock lock(state.m_lock);
    if (state.m_file) {
      state.m_file->WriteAll(TimeStamp() + line + '\n');
    } else {
      g_syslog_sink.load()(priority, line.c_str());
    }
  }
  if (console) fputs((TimeStamp() + line + '\n').c_str(), stderr);
}

bool LogClass::Printf(int level, const char* format, ...) const {
  if (!IsEnabled(level)) return true;
  va_list args;
  va_start(args, format);
  std::vector<char> heap;
  char stack_buf[1024];
  char* buf = stack_buf;
  size_t size = sizeof stack_buf;
  bool retried_after_failure = false;
  for (;;) {
    // vsnprintf consumes the list it is given, so every attempt gets a copy.
    va_list attempt;
    va_copy(attempt, args);
    int length = vsnprintf(buf, size, format, attempt);
    va_end(attempt);
    if (length >= 0 && static_cast<size_t>(length) < size) {
      buf[size - 1] = '\0';
      Write(level, buf);
      break;
    }
    if (length < 0) {
      if (retried_after_failure) break;  // dropped
      retried_after_failure = true;
      size = 0x100000;
    } else {
      size = static_cast<size_t>(length) + 1;
    }
    heap.assign(size, '\0');
    buf = heap.data();
  }
  va_end(args);
  return true;
}

void LogClass::LocalSave(int flags, const std::string& message) const {
  if (!m_need_local_save_log || m_local_callback == nullptr) return;
  std::string* target = m_local_callback();
  if (target == nullptr) return;
  if (flags & 0x10) *target = message;
  if (flags & 0x20) {
    *target += TimeStamp();
    *target += message;
    *target += '\n';
  }
}

LogClassPtr MakeLogClass(const std::string& name) {
  return LogClassPtr(new LogClass(name));
}

// ---- the global channels -------------------------------------------------

namespace {

// Storage for `Log` that is constant-initialised (so the reference below is
// bound before any dynamic initialiser runs) and whose destructor never
// destroys the channel.
union MainLogStorage {
  constexpr MainLogStorage() : unused(0) {}
  ~MainLogStorage() {}
  char unused;
  LogClass log;
};

MainLogStorage g_main_log_storage;

// Runs before the program's own static initialisers, so they may log.
struct LogUnitInit {
  LogUnitInit() {
    new (&g_main_log_storage.log) LogClass(kMainLogDefaultName);
    State();
    IpcLog();
  }
};

LogUnitInit g_log_unit_init __attribute__((init_priority(101)));

}  // namespace

LogClass& Log = g_main_log_storage.log;

LogClass& IpcLog() {
  static LogClass* ipc = new LogClass("ipc");  // never destroyed (see top)
  return *ipc;
}

int ParseSyslogFacility(const char* name) {
  static const struct {
    const char* name;
    int facility;
  } kNames[] = {{"Daemon", LOG_DAEMON}, {"Mail", LOG_MAIL},
                {"Local0", LOG_LOCAL0}, {"Local1", LOG_LOCAL1},
                {"Local2", LOG_LOCAL2}, {"Local3", LOG_LOCAL3},
                {"Local4", LOG_LOCAL4}, {"Local5", LOG_LOCAL5},
                {"Local6", LOG_LOCAL6}, {"Local7", LOG_LOCAL7}};
  const char* text = name ? name : "";
  for (const auto& entry : kNames) {
    if (strcasecmp(text, entry.name) == 0) return entry.facility;
  }
  throw std::invalid_argument(std::string("Error in SyslogFacility value ") +
                              text + ". Use Daemon | Mail | Local0-7\n");
}

void SetStartupLogLevel(const std::string& level_text) {
  if (level_text.empty()) return;
  Log.SetLevelByName(level_text);
  IpcLog().Inherit(Log, level_text);
}

void SetAlertLogLevel() {
  Log.SetLevel(kLogWarn);
  IpcLog().Inherit(Log, "alert");
}

int LevelFromSyslogPriority(unsigned priority) {
  switch (priority) {
    case 0:
    case 1:
    case 2:
      return kLogFatal;
    case 3:
      return kLogError;
    case 4:
      return kLogWarn;
    case 7:
      return kLogDebug;
    default:
      return kLogInfo;
  }
}

void FormatLogArgs(const char* format, va_list args, std::string& out) {
  if (format == nullptr) return;
  out.reserve(out.size() + strlen(format));
  char scratch[256];
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char conv = *++p;
    if (conv == '\0') {
      out += '%';  // a lone '%' at the end is kept as text
      break;
    }
    switch (conv) {
      case 's': {
        const char* text = va_arg(args, const char*);
        out += text ? text : "(null)";
        break;
      }
      case 'u':
        snprintf(scratch, sizeof scratch, "%u", va_arg(args, unsigned));
        out += scratch;
        break;
      case 'i':
        snprintf(scratch, sizeof scratch, "%i", va_arg(args, int));
        out += scratch;
        break;
      default:
        out += conv;
    }
  }
}

namespace {

void WriteWithErrno(LogClass& log, int level, int err, const char* format,
                    va_list args, bool see_above_when_zero) {
  std::string text;
  FormatLogArgs(format, args, text);
  if (err != 0 || !see_above_when_zero) {
    text += ": ";
    text += ErrnoText(err);
  } else {
    text += ": See above";
  }
  log.Write(level, text.c_str());
}

}  // namespace

void LogErrorErrno(LogClass& log, const char* format, ...) {
  const int err = errno;  // before formatting can disturb it
  if (!log.IsErrorEnabled()) return;
  va_list args;
  va_start(args, format);
  WriteWithErrno(log, kLogError, err, format, args, true);
  va_end(args);
}

void LogErrorErrno(const LogClassPtr& log, const char* format, ...) {
  const int err = errno;
  if (!log || !log->IsErrorEnabled()) return;
  va_list args;
  va_start(args, format);
  WriteWithErrno(*log, kLogError, err, format, args, true);
  va_end(args);
}

void LogFatalErrnoAbort(LogClass& log, const char* format, ...) {
  const int err = errno;
  if (log.IsFatalEnabled()) {
    va_list args;
    va_start(args, format);
    WriteWithErrno(log, kLogFatal, err, format, args, false);
    va_end(args);
  }
  abort();
}

void LogFatalErrnoAbort(const LogClassPtr& log, const char* format, ...) {
  const int err = errno;
  if (log && log->IsFatalEnabled()) {
    va_list args;
    va_start(args, format);
    WriteWithErrno(*log, kLogFatal, err, format, args, false);
    va_end(args);
  }
  abort();
}

void LogFatalErrnoExit(LogClass& log, const char* format, ...) {
  const int err = errno;
  if (log.IsFatalEnabled()) {
    va_list args;
    va_start(args, format);
    WriteWithErrno(log, kLogFatal, err, format, args, false);
    va_end(args);
  }
  exit(1);
}

void LogFatalErrnoExit(const LogClassPtr& log, const char* format, ...) {
  const int err = errno;
  if (log && log->IsFatalEnabled()) {
    va_list args;
    va_start(args, format);
    WriteWithErrno(*log, kLogFatal, err, format, args, false);
    va_end(args);
  }
  exit(1);
}

SyslogSink SetSyslogSink(SyslogSink sink) {
  return g_syslog_sink.exchange(sink ? sink : &DefaultSyslogSink);
}

}  // namespace base
}  // namespace quvex
