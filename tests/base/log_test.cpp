// Log channels: line layout on every output, target switching, settings,
// level and facility names, and the formatting helpers.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "base/qx_ndc.h"
#include "base/support/log_capture.h"

namespace quvex {
namespace base {
namespace {

using test_support::ReadWholeFile;
using test_support::ScratchDir;
using test_support::SplitLines;
using test_support::StderrCapture;
using test_support::SyslogCapture;

// This is the thread prefix the log writes: pthread_self as an unsigned long in brackets, then a
// blank, such as "[140233] ".
std::string ThreadPrefix() {
  return "[" + std::to_string(static_cast<unsigned long>(pthread_self())) + "] ";
}

// The line without its time stamp; fails the test when the stamp is
// malformed.
std::string StripStamp(const std::string& line) {
  // A StampLength of 0 marks a malformed stamp. The whole line is then returned, so the comparison
  // that follows also fails and shows the line.
  const size_t stamp = test_support::StampLength(line);
  EXPECT_NE(0u, stamp) << line;
  return line.substr(stamp);
}

// Puts the process-wide output back to syslog at the end of a test.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The target is shared by every channel, so each test that moves it to a file or standard
    // error must put it back.
    Log.SetTarget(nullptr, kLogDebug, kLogDefaultFacility, false, false, "");
  }
};

// Each row holds a level, its word as it appears between the channel name and the message (blanks
// included), and the syslog priority it is sent with.
struct LevelRow {
  int level;
  const char* label;
  int priority;
};

// FATAL goes to syslog as LOG_CRIT; OFF goes as LOG_EMERG; ALL shares LOG_DEBUG with DEBUG.
const LevelRow kLevelRows[] = {
    {kLogOff, " OFF ", LOG_EMERG},     {kLogFatal, " FATAL ", LOG_CRIT},
    {kLogError, " ERROR ", LOG_ERR},   {kLogWarn, " WARN ", LOG_WARNING},
    {kLogInfo, " INFO ", LOG_INFO},    {kLogDebug, " DEBUG ", LOG_DEBUG},
    {kLogAll, " ALL ", LOG_DEBUG},
};

// The empty name checks that the blank after the thread prefix is still written; the dotted name
// checks that a dot passes unchanged.
const char* const kChannelNames[] = {"quvex-nss", "", "nss.ipc"};

TEST_F(LogTest, LineLayoutOnSyslogFileAndStandardError) {
  ScratchDir dir;
  const std::string file = dir / "main.log";
  // Three names by seven levels gives 21 channels, and each one writes the same message to all
  // three outputs.
  for (const char* name : kChannelNames) {
    for (const LevelRow& row : kLevelRows) {
      SCOPED_TRACE(std::string("name='") + name + "' label='" + row.label + "'");
      LogClass channel(name);
      const std::string message = "file [/v/a b.txt] size=12 'quoted'";
      const std::string expected =
          ThreadPrefix() + name + row.label + message;

      {  // syslog, with LOG_LOCAL3 or-ed into the level's priority
        SyslogCapture capture;
        // The channel level is DEBUG, yet every row, OFF and ALL included, must give exactly one
        // line.
        channel.SetTarget("syslog", kLogDebug, LOG_LOCAL3, false, false, "");
        channel.Write(row.level, message.c_str());
        const auto lines = capture.Lines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(expected, lines[0].text);
        // The facility passed to SetTarget is or-ed into each line's priority; for the ERROR row
        // that is LOG_LOCAL3 | LOG_ERR.
        EXPECT_EQ(LOG_LOCAL3 | row.priority, lines[0].priority);
      }
      {  // the log file: ctime stamp, one blank, the same line
        // Removing the file left by the previous row means the file holds only this row's line.
        unlink(file.c_str());
        channel.SetTarget(file.c_str(), kLogDebug, LOG_MAIL, false, false, "");
        channel.Write(row.level, message.c_str());
        const auto lines = SplitLines(ReadWholeFile(file));
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(expected, StripStamp(lines[0]));
      }
      {  // the standard-error copy, made beside syslog output too
        SyslogCapture capture;
        StderrCapture err;
        // A null target selects syslog, and the fourth argument adds the standard-error copy. The
        // syslog line is still written, as the last check shows.
        channel.SetTarget(nullptr, kLogDebug, LOG_MAIL, true, false, "");
        channel.Write(row.level, message.c_str());
        const auto lines = SplitLines(err.Text());
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(expected, StripStamp(lines[0]));
        EXPECT_EQ(1u, capture.Lines().size());
      }
    }
  }
}

// With an empty name the layout still puts the name between the prefix's blank and " INFO ", so
// two blanks meet.
TEST_F(LogTest, EmptyNameGivesTwoBlanksBeforeTheLevelWord) {
  SyslogCapture capture;
  LogClass channel("");
  channel.Write(kLogInfo, "x");
  ASSERT_EQ(1u, capture.Texts().size());
  EXPECT_EQ(ThreadPrefix() + " INFO x", capture.Texts()[0]);
}

TEST_F(LogTest, ControlCharactersAreEscapedOnEveryOutput) {
  ScratchDir dir;
  const std::string file = dir / "esc.log";
  // The message holds a newline followed by text laid out as a whole log line, together with CR,
  // tab, C0 and DEL bytes, an ESC sequence, C1 CSI in both its UTF-8 and its one-byte form, an
  // invalid byte, a right-to-left override, a line separator and a literal backslash-n.
  const std::string message =
      "[/v/evil\nFri Jan  1 00:00:00 2027 [1] quvex-nss FATAL forged\r\t\x01\x7f"
      "\x1b[2J\xc2\x9b" "31m\x9b" "0m\xff invoice\xe2\x80\xae" "fdp.exe\xe2\x80\xa8" "x\\n]";
  // Every one of those bytes becomes \xNN with upper-case hex, or \n, \r or \t, so the message
  // stays on a single line. The literal backslash before n is doubled, so it cannot read back as a
  // line feed.
  const std::string escaped =
      "[/v/evil\\nFri Jan  1 00:00:00 2027 [1] quvex-nss FATAL "
      "forged\\r\\t\\x01\\x7F\\x1B[2J\\xC2\\x9B31m\\x9B0m\\xFF "
      "invoice\\xE2\\x80\\xAEfdp.exe\\xE2\\x80\\xA8x\\\\n]";
  LogClass channel("n");
  {
    SyslogCapture capture;
    channel.Write(kLogWarn, message.c_str());
    ASSERT_EQ(1u, capture.Texts().size());
    EXPECT_EQ(ThreadPrefix() + "n WARN " + escaped, capture.Texts()[0]);
  }
  {
    // The context too; text is escaped once, never again.
    SyslogCapture capture;
    // The context "ctx\n" is escaped like the message, and the message's own backslash is doubled
    // only once.
    QxNDC context("ctx\n");
    channel.Write(kLogWarn, "a\\nb");
    ASSERT_EQ(1u, capture.Texts().size());
    EXPECT_EQ(ThreadPrefix() + "n WARN ctx\\n a\\\\nb", capture.Texts()[0]);
  }
  {
    StderrCapture err;
    // The target is now the file with a standard-error copy, and both must carry the same escaped
    // line.
    channel.SetTarget(file.c_str(), kLogDebug, LOG_MAIL, true, false, "");
    channel.Write(kLogWarn, message.c_str());
    const auto file_lines = SplitLines(ReadWholeFile(file));
    ASSERT_EQ(1u, file_lines.size());
    EXPECT_EQ(ThreadPrefix() + "n WARN " + escaped, StripStamp(file_lines[0]));
    const auto err_lines = SplitLines(err.Text());
    ASSERT_EQ(1u, err_lines.size());
    EXPECT_EQ(ThreadPrefix() + "n WARN " + escaped, StripStamp(err_lines[0]));
  }
  // Ordinary text (blanks, quotes, UTF-8) is written unchanged, a backslash
  // doubled.
  unlink(file.c_str());
  channel.SetTarget(file.c_str(), kLogDebug, LOG_MAIL, false, false, "");
  const std::string plain = "C:\\dir\\f\xc3\xa4 \"x\" 'y' & 100%";
  channel.Write(kLogInfo, plain.c_str());
  const auto lines = SplitLines(ReadWholeFile(file));
  ASSERT_EQ(1u, lines.size());
  // Only the backslashes change; the UTF-8 letter, the quotes, the ampersand and the percent sign
  // pass as they are.
  EXPECT_EQ(ThreadPrefix() + "n INFO C:\\\\dir\\\\f\xc3\xa4 \"x\" 'y' & 100%",
            StripStamp(lines[0]));
}

TEST_F(LogTest, ContextFromQxNdcIsWrittenBeforeTheMessage) {
  SyslogCapture capture;
  LogClass channel("c");
  {
    QxNDC outer("a");
    {
      QxNDC inner("b");
      EXPECT_EQ(2, QxNDC::Depth());
      channel.Write(kLogInfo, "one");
    }
    channel.Write(kLogInfo, "two");
  }
  channel.Write(kLogInfo, "three");
  const auto texts = capture.Texts();
  ASSERT_EQ(3u, texts.size());
  // Only the innermost context is written ("b", not "a b"), and nothing is written once both QxNDC
  // objects are gone.
  EXPECT_EQ(ThreadPrefix() + "c INFO b one", texts[0]);
  EXPECT_EQ(ThreadPrefix() + "c INFO a two", texts[1]);
  EXPECT_EQ(ThreadPrefix() + "c INFO three", texts[2]);
}

TEST(QxNdcTest, ThreadWithoutContextIsEmptyAndStacksArePerThread) {
  QxNDC mine("main");
  bool empty = false;
  int depth = -1;
  std::thread other([&] {
    // The other thread sees an empty stack even though the main thread pushed "main".
    empty = QxNDC::IsEmpty();
    depth = QxNDC::Depth();
  });
  other.join();
  EXPECT_TRUE(empty);
  EXPECT_EQ(0, depth);
  EXPECT_EQ(1, QxNDC::Depth());
  EXPECT_EQ("main", QxNDC::Top());
}

TEST(QxNdcTest, DestroyingOnAnotherThreadTouchesNothing) {
  auto* context = new QxNDC("x");
  // Deleting a QxNDC on a thread that did not push it leaves the creating thread's stack at depth
  // 1.
  std::thread other([context] { delete context; });  // out of order on purpose
  other.join();
  EXPECT_EQ(1, QxNDC::Depth());
  // A QxNDC created and destroyed on this thread pushes and then pops, so the depth returns to 1.
  delete new QxNDC("y");
  EXPECT_EQ(1, QxNDC::Depth());
}

TEST_F(LogTest, SyslogNamesSelectSyslogAndOtherNamesAreFiles) {
  ScratchDir dir;
  const std::string file = dir / "f.log";
  LogClass channel("t");
  SyslogCapture capture;
  size_t expected = 0;
  // "syslog", the empty name and a null pointer each select syslog. Each pass first switches to
  // the file, so every pass adds exactly one captured line.
  for (const char* target : {"syslog", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(target ? target : "(null)");
    channel.SetTarget(file.c_str(), kLogDebug, LOG_MAIL, false, false, "");
    EXPECT_TRUE(channel.SetTarget(target, kLogDebug, LOG_MAIL, false, false, ""));
    channel.Write(kLogInfo, "to syslog");
    EXPECT_EQ(++expected, capture.Lines().size());
  }
  // The file received nothing: each switch back to syslog came before the write.
  EXPECT_TRUE(ReadWholeFile(file).empty());
  // "Syslog" with a capital S is a file name (relative to the working dir).
  char old_cwd[PATH_MAX];
  ASSERT_NE(nullptr, getcwd(old_cwd, sizeof old_cwd));
  // The working directory is changed so that the relative name "Syslog" lands in the scratch
  // directory, and it is restored right after the write, before any check.
  ASSERT_EQ(0, chdir(dir.Path().c_str()));
  capture.Clear();
  channel.SetTarget("Syslog", kLogDebug, LOG_MAIL, false, false, "");
  channel.Write(kLogInfo, "to a file");
  ASSERT_EQ(0, chdir(old_cwd));
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_EQ(1u, SplitLines(ReadWholeFile(dir / "Syslog")).size());
}

// The descriptor of `path` among the process's open descriptors, or -1.
int FindOpenDescriptor(const std::string& path) {
  // Only descriptors 0..1023 are searched, through the /proc/self/fd links, which exist on Linux.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating NUL, so the string is built from the returned length n.
    const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, n) == path) return fd;
  }
  return -1;
}

TEST_F(LogTest, TargetSwitchesForEveryChannelAndClosesTheOldFile) {
  ScratchDir dir;
  const std::string first = dir / "first.log";
  const std::string second = dir / "second.log";
  SyslogCapture capture;
  LogClass a("a");
  LogClass b("b");

  // The target is set through a, yet b writes into first.log, because every channel shares one
  // output.
  a.SetTarget(first.c_str(), kLogDebug, LOG_MAIL, false, false, "");
  b.Write(kLogInfo, "b into first");
  const int fd = FindOpenDescriptor(first);
  ASSERT_GE(fd, 0);
  // FD_CLOEXEC keeps the log descriptor from passing to programs started by exec.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "log file inherited by exec";

  b.SetTarget(second.c_str(), kLogDebug, LOG_MAIL, false, false, "");
  // Switching the target through b closes the descriptor that a opened.
  EXPECT_EQ(-1, FindOpenDescriptor(first));
  a.Write(kLogInfo, "a into second");

  a.SetTarget("syslog", kLogDebug, LOG_MAIL, false, false, "");
  // Switching to syslog closes the last file too.
  EXPECT_EQ(-1, FindOpenDescriptor(second));
  b.Write(kLogInfo, "b into syslog");

  const auto first_lines = SplitLines(ReadWholeFile(first));
  const auto second_lines = SplitLines(ReadWholeFile(second));
  ASSERT_EQ(1u, first_lines.size());
  ASSERT_EQ(1u, second_lines.size());
  EXPECT_EQ(ThreadPrefix() + "b INFO b into first", StripStamp(first_lines[0]));
  EXPECT_EQ(ThreadPrefix() + "a INFO a into second", StripStamp(second_lines[0]));
  ASSERT_EQ(1u, capture.Texts().size());
  EXPECT_EQ(ThreadPrefix() + "b INFO b into syslog", capture.Texts()[0]);
}

TEST_F(LogTest, ReopeningTheSameNameAfterRotationStartsTheNewFile) {
  ScratchDir dir;
  const std::string file = dir / "r.log";
  const std::string rotated = dir / "r.log.1";
  LogClass channel("r");
  channel.SetTarget(file.c_str(), kLogDebug, LOG_MAIL, false, false, "");
  channel.Write(kLogInfo, "before");
  // The file is renamed as a rotator would rename it. The open descriptor still refers to r.log.1,
  // so the next line goes there.
  ASSERT_EQ(0, rename(file.c_str(), rotated.c_str()));
  channel.Write(kLogInfo, "after rename");  // still the old, renamed file
  // Opening the same name again creates a new r.log, and later lines go to it.
  channel.SetTarget(file.c_str(), kLogDebug, LOG_MAIL, false, false, "");
  channel.Write(kLogInfo, "after reopen");
  // Re-opening a file that is in use appends to it; nothing is lost.
  channel.SetTarget(file.c_str(), kLogDebug, LOG_MAIL, false, false, "");
  channel.Write(kLogInfo, "after second reopen");

  const auto old_lines = SplitLines(ReadWholeFile(rotated));
  const auto new_lines = SplitLines(ReadWholeFile(file));
  // r.log.1 holds "before" and "after rename"; r.log holds the two lines written after reopening.
  // The second reopen appended to r.log rather than emptying it.
  ASSERT_EQ(2u, old_lines.size());
  ASSERT_EQ(2u, new_lines.size());
  EXPECT_EQ(ThreadPrefix() + "r INFO after rename", StripStamp(old_lines[1]));
  EXPECT_EQ(ThreadPrefix() + "r INFO after reopen", StripStamp(new_lines[0]));
  EXPECT_EQ(ThreadPrefix() + "r INFO after second reopen",
            StripStamp(new_lines[1]));
}

TEST_F(LogTest, FileThatCannotBeOpenedKeepsThePreviousOutput) {
  ScratchDir dir;
  const std::string file = dir / "ok.log";
  const std::string bad = dir / "missing/x.log";
  LogClass channel("k");
  channel.SetTarget(file.c_str(), kLogInfo, LOG_MAIL, false, false, "");
  try {
    // The directory does not exist, so the open fails. SetTarget throws std::domain_error carrying
    // the path and the system error text.
    channel.SetTarget(bad.c_str(), kLogError, LOG_LOCAL1, true, false, "");
    FAIL() << "no exception";
  } catch (const std::domain_error& e) {
    EXPECT_EQ("error in open log file " + bad +
                  " for writing: No such file or directory",
              std::string(e.what()));
  }
  // Level and facility took the new values; the console flag kept the old.
  EXPECT_EQ(kLogError, channel.GetLevel());
  EXPECT_EQ(LOG_LOCAL1, channel.GetFacility());
  EXPECT_FALSE(channel.GetPrintToConsole());
  // Output still goes to ok.log. The new ERROR level lets this line through.
  channel.Write(kLogError, "still here");
  EXPECT_EQ(1u, SplitLines(ReadWholeFile(file)).size());
}

// The lines carry names that users chose. Where others may write the log's
// directory, a link put at the log's name would have them appended to any
// file, and a FIFO would hold every thread that logs; where only root may
// write it, a link is the administrator's own and is followed.
TEST_F(LogTest, InADirectoryOthersMayWriteTheFileIsNeitherALinkNorAFifo) {
  ScratchDir dir;
  const std::string shared = dir / "shared";
  // The mode is set with chmod after mkdir so that group write is on whatever the umask is; that
  // makes shared a directory others may write.
  ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, chmod(shared.c_str(), 0770));
  const std::string target = dir / "target";
  test_support::WriteWholeFile(target, "keep\n");
  ASSERT_EQ(0, symlink(target.c_str(), (shared + "/link.log").c_str()));
  ASSERT_EQ(0, mkfifo((shared + "/fifo.log").c_str(), 0666));
  const struct {
    const char* name;
    const char* reason;
  } refused[] = {{"link.log", "Too many levels of symbolic links"},
                 {"fifo.log", "No such device or address"}};
  LogClass channel("s");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string file = shared + "/" + c.name;
    try {
      channel.SetTarget(file.c_str(), kLogDebug, LOG_MAIL, false, false, "");
      ADD_FAILURE() << "no exception";
    } catch (const std::domain_error& e) {
      EXPECT_EQ("error in open log file " + file + " for writing: " + c.reason,
                std::string(e.what()));
    }
  }
  // target still holds only "keep", so neither refused name wrote through.
  EXPECT_EQ("keep\n", ReadWholeFile(target));

  const std::string plain = shared + "/plain.log";
  // A regular file in the same shared directory is accepted.
  channel.SetTarget(plain.c_str(), kLogDebug, LOG_MAIL, false, false, "");
  channel.Write(kLogInfo, "shared");
  EXPECT_EQ(1u, SplitLines(ReadWholeFile(plain)).size());

  const std::string own_link = dir / "own.log";
  ASSERT_EQ(0, symlink(target.c_str(), own_link.c_str()));
  // This link lies in the scratch directory itself, outside shared, so it is followed, and the
  // line goes into target after "keep".
  channel.SetTarget(own_link.c_str(), kLogDebug, LOG_MAIL, false, false, "");
  channel.Write(kLogInfo, "through the link");
  const auto lines = SplitLines(ReadWholeFile(target));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(ThreadPrefix() + "s INFO through the link", StripStamp(lines[1]));
}

TEST_F(LogTest, FileIsCreatedWithTheUsualPermissions) {
  ScratchDir dir;
  const std::string file = dir / "perm.log";
  // With umask 022 the new file must come out as 0644. The old umask is restored before any check
  // can end the test.
  const mode_t old = umask(022);
  Log.SetTarget(file.c_str(), kLogDebug, LOG_MAIL, false, false, "");
  umask(old);
  struct stat info;
  ASSERT_EQ(0, stat(file.c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 07777);
}

TEST(LogLevelTest, EnabledLevels) {
  struct Row {
    const char* name;  // nullptr: a fresh channel
    bool fatal, error, warn, info, debug;
  };
  // A fresh channel enables every level up to DEBUG. Level names are read without regard to case,
  // and "Alert" enables WARN and worse.
  const Row rows[] = {
      {nullptr, true, true, true, true, true},
      {"quiet", false, false, false, false, false},
      {"ALERT", true, true, true, false, false},
      {"Error", true, true, false, false, false},
      {"info", true, true, true, true, false},
      {"debug", true, true, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name ? row.name : "fresh");
    LogClass channel("x");
    if (row.name) channel.SetLevelByName(row.name);
    EXPECT_EQ(row.fatal, channel.IsFatalEnabled());
    EXPECT_EQ(row.error, channel.IsErrorEnabled());
    EXPECT_EQ(row.warn, channel.IsWarnEnabled());
    EXPECT_EQ(row.info, channel.IsInfoEnabled());
    EXPECT_EQ(row.debug, channel.IsDebugEnabled());
  }
  LogClass all("x");
  all.SetLevel(kLogAll);
  EXPECT_TRUE(all.IsDebugEnabled());
  // ALL lies above DEBUG, so only a channel set to ALL enables it; a fresh channel does not.
  EXPECT_TRUE(all.IsEnabled(kLogAll));
  EXPECT_FALSE(LogClass("x").IsEnabled(kLogAll));
}

TEST(LogLevelTest, ParseLevelNamesAndErrorText) {
  // The accepted names map to quiet 0, error 2, alert 3, info 4 and debug 5. The output words
  // fatal, all and warn are refused, and so is any name with a trailing blank, a missing letter or
  // extra characters.
  const std::pair<const char*, int> good[] = {
      {"info", 4}, {"INFO", 4}, {"Debug", 5}, {"alert", 3},
      {"eRRor", 2}, {"quiet", 0}, {"QUIET", 0}};
  for (const auto& row : good) EXPECT_EQ(row.second, LogClass::ParseLevel(row.first)) << row.first;
  for (const char* bad : {"fatal", "all", "warn", "", "info ", "debu", "quiet2"}) {
    try {
      LogClass::ParseLevel(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string("Error in level value ") + bad +
                    ". Use Quiet | Error | Alert | Info | Debug",
                e.what());
    }
  }
}

TEST(LogLevelTest, ParseSyslogFacilityNamesAndErrorText) {
  // These are syslog facility codes: daemon 24, mail 16, and Local n at (16 + n) * 8, so Local3
  // gives 19 * 8 = 152.
  const std::pair<const char*, int> good[] = {
      {"Daemon", 24},  {"daemon", 24}, {"MAIL", 16},   {"Local0", 128},
      {"local1", 136}, {"LOCAL2", 144}, {"local3", 152}, {"Local4", 160},
      {"Local5", 168}, {"Local6", 176}, {"local7", 184}};
  for (const auto& row : good) {
    EXPECT_EQ(row.second, ParseSyslogFacility(row.first)) << row.first;
  }
  for (const char* bad : {"user", "Local8", "", "mail "}) {
    try {
      ParseSyslogFacility(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::invalid_argument& e) {
      // Unlike the level message, this text ends in a newline.
      EXPECT_EQ(std::string("Error in SyslogFacility value ") + bad +
                    ". Use Daemon | Mail | Local0-7\n",
                e.what());
    }
  }
}

TEST(LogLevelTest, LevelFromSyslogPriority) {
  // Syslog priorities 0..2 map to FATAL (1), 3 to ERROR, 4 to WARN, 5 and 6 to INFO, and 7 to
  // DEBUG. The values 8 and 9, outside the syslog range, map to INFO.
  const int expected[] = {1, 1, 1, 2, 3, 4, 4, 5, 4, 4};
  for (unsigned p = 0; p < 10; ++p) {
    EXPECT_EQ(expected[p], LevelFromSyslogPriority(p)) << p;
  }
}

TEST(LogSettingsTest, CopySettingsFixesTheName) {
  struct Row {
    const char* own;
    const char* other;
    const char* result;
  };
  // CopySettings puts the other channel's name and a dot before its own. Own names that already
  // begin with the other name, such as "nss.ipc" and "nssipc", are kept, and an empty name on
  // either side means no dot is added.
  const Row rows[] = {
      {"ipc", "nss", "nss.ipc"},       {"nss.ipc", "nss", "nss.ipc"},
      {"", "nss", "nss"},              {"ipc", "", "ipc"},
      {"nssipc", "nss", "nssipc"},     {"", "", ""},
  };
  for (const Row& row : rows) {
    LogClass own(row.own);
    LogClass other(row.other);
    other.SetLevel(kLogWarn);
    other.SetTarget(nullptr, kLogWarn, LOG_LOCAL5, false, false, "");
    own.CopySettings(other);
    EXPECT_EQ(row.result, own.GetName()) << row.own << " <- " << row.other;
    EXPECT_EQ(kLogWarn, own.GetLevel());
    EXPECT_EQ(LOG_LOCAL5, own.GetFacility());
  }
  LogClass self("self");
  // Copying from itself leaves the name as it is, not "self.self".
  self.CopySettings(self);
  EXPECT_EQ("self", self.GetName());
  // The console flag is copied too.
  LogClass loud("loud");
  loud.SetPrintToConsole(true);
  LogClass quiet("q");
  quiet.CopySettings(loud);
  EXPECT_TRUE(quiet.GetPrintToConsole());
}

TEST(LogSettingsTest, InheritAppliesTheLevelTextAfterCopying) {
  LogClass main_log("nss");
  main_log.SetLevel(kLogInfo);
  LogClass ipc("ipc");
  // An empty level text keeps the level that was copied.
  ipc.Inherit(main_log, "");
  EXPECT_EQ(kLogInfo, ipc.GetLevel());
  EXPECT_EQ("nss.ipc", ipc.GetName());
  ipc.Inherit(main_log, "error");
  EXPECT_EQ(kLogError, ipc.GetLevel());
  EXPECT_EQ("nss.ipc", ipc.GetName());

  LogClass other("o");
  // A bad level text throws only after the copy, so the name and level below are already changed.
  EXPECT_THROW(other.Inherit(main_log, "loud"), std::invalid_argument);
  EXPECT_EQ(kLogInfo, other.GetLevel());  // copied before the throw
  EXPECT_EQ("nss.o", other.GetName());
}

TEST_F(LogTest, ConfigureChangesNothingOnABadText) {
  ScratchDir dir;
  const std::string file = dir / "c.log";
  SyslogCapture capture;
  LogClass channel("c");
  // Both texts are checked before anything changes. A bad facility or level leaves the level,
  // facility, console flag and syslog target as they were, and creates no file.
  EXPECT_THROW(channel.Configure(file.c_str(), "info", "Local9", true, false, ""),
               std::invalid_argument);
  EXPECT_THROW(channel.Configure(file.c_str(), "verbose", "Local1", true, false, ""),
               std::invalid_argument);
  EXPECT_EQ(kLogDebug, channel.GetLevel());
  EXPECT_EQ(LOG_MAIL, channel.GetFacility());
  EXPECT_FALSE(channel.GetPrintToConsole());
  channel.Write(kLogInfo, "x");
  EXPECT_EQ(1u, capture.Lines().size());  // still syslog
  EXPECT_NE(0, access(file.c_str(), F_OK));

  EXPECT_TRUE(channel.Configure(file.c_str(), "Alert", "local1", false, true,
                                "%d %m"));
  // "Alert" gives the WARN level.
  EXPECT_EQ(kLogWarn, channel.GetLevel());
  EXPECT_EQ(LOG_LOCAL1, channel.GetFacility());
  channel.Write(kLogWarn, "y");
  EXPECT_EQ(1u, SplitLines(ReadWholeFile(file)).size());
}

TEST(LogGlobalsTest, MainAndIpcChannels) {
  EXPECT_EQ(kMainLogDefaultName, Log.GetName());
  EXPECT_EQ(std::string("quvex-nss"), kMainLogDefaultName);
  // IpcLog returns the same object on every call.
  EXPECT_EQ(&IpcLog(), &IpcLog());
  EXPECT_EQ("ipc", IpcLog().GetName());
  EXPECT_EQ(kLogDebug, IpcLog().GetLevel());
  EXPECT_EQ(LOG_MAIL, IpcLog().GetFacility());
}

TEST(LogGlobalsTest, StartupAndAlertLevelsReachTheIpcChannel) {
  // An empty text leaves Log at DEBUG and does not rename the IPC channel.
  SetStartupLogLevel("");
  EXPECT_EQ(kLogDebug, Log.GetLevel());
  EXPECT_EQ("ipc", IpcLog().GetName());

  SetStartupLogLevel("Info");
  EXPECT_EQ(kLogInfo, Log.GetLevel());
  EXPECT_EQ(kLogInfo, IpcLog().GetLevel());
  // A level name also makes the IPC channel inherit from Log, taking Log's level and the name of
  // Log followed by ".ipc".
  EXPECT_EQ("quvex-nss.ipc", IpcLog().GetName());

  // "fatal" is not an accepted level name, so the call throws and Log keeps INFO.
  EXPECT_THROW(SetStartupLogLevel("fatal"), std::invalid_argument);
  EXPECT_EQ(kLogInfo, Log.GetLevel());

  SetAlertLogLevel();
  EXPECT_EQ(kLogWarn, Log.GetLevel());
  EXPECT_EQ(kLogWarn, IpcLog().GetLevel());

  // These globals outlive the test, and no fixture restores them, so the test puts them back
  // itself.
  Log.SetLevel(kLogDebug);
  IpcLog().SetLevel(kLogDebug);
  IpcLog().SetName("ipc");
}

TEST(LogGlobalsTest, MakeLogClassGivesAFreshChannel) {
  LogClassPtr channel = MakeLogClass("made");
  ASSERT_TRUE(channel);
  EXPECT_EQ("made", channel->GetName());
  EXPECT_EQ(kLogDebug, channel->GetLevel());
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Starting with "<" shows that FormatLogArgs appends to out rather than replacing it.
  std::string out = "<";
  FormatLogArgs(format, args, out);
  va_end(args);
  return out;
}

TEST(FormatLogArgsTest, Conversions) {
  // Only %i, %u and %s take arguments. %% gives one percent sign, another letter after % is
  // written without the percent (as %x and %d show), and a percent at the end is kept.
  EXPECT_EQ("<-1-5-x", Format("%i-%u-%x", -1, 5u));
  EXPECT_EQ("<file /a b (fd=7)", Format("file %s (fd=%i)", "/a b", 7));
  EXPECT_EQ("<4294967295", Format("%u", 4294967295u));
  EXPECT_EQ("<-2147483648", Format("%i", INT_MIN));
  EXPECT_EQ("<100% d", Format("100%% %d"));
  // A null %s argument is written as "(null)".
  EXPECT_EQ("<(null)!", Format("%s!", static_cast<const char*>(nullptr)));
  EXPECT_EQ("<50%", Format("50%"));
  EXPECT_EQ("<a%", Format("a%", "unused"));
  EXPECT_EQ("<", Format(""));
}

TEST_F(LogTest, LogErrorErrnoAppendsTheSystemTextOrSeeAbove) {
  SyslogCapture capture;
  // With errno 0, "See above" takes the place of the system error text.
  errno = 0;
  LogErrorErrno(Log, "chown error on file %s", "/v/x&y");
  errno = ENOENT;
  LogErrorErrno(Log, "can`t create file %s", "/v/z");
  LogClassPtr shared = MakeLogClass("sp");
  errno = EACCES;
  LogErrorErrno(shared, "fd=%i n=%u", -3, 4u);
  // Once the channel is at FATAL, the ERROR line is not written, so three lines are captured in
  // all.
  shared->SetLevel(kLogFatal);
  errno = EACCES;
  LogErrorErrno(shared, "not written");

  const auto lines = capture.Lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(ThreadPrefix() + "quvex-nss ERROR chown error on file /v/x&y: See above",
            lines[0].text);
  EXPECT_EQ(ThreadPrefix() +
                "quvex-nss ERROR can`t create file /v/z: No such file or directory",
            lines[1].text);
  EXPECT_EQ(ThreadPrefix() + "sp ERROR fd=-3 n=4: Permission denied", lines[2].text);
  // The default facility is LOG_MAIL, and it is or-ed with LOG_ERR.
  EXPECT_EQ(LOG_MAIL | LOG_ERR, lines[0].priority);
}

// This syslog sink discards its lines, so in the death tests only the standard-error copy carries
// the message that is matched.
void DropSyslogLine(int, const char*) {}

TEST(LogFatalTest, ExitAndAbortWriteTheErrnoText) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child writes the FATAL line to standard error and exits with code 1; the pattern is
  // matched against its standard error.
  EXPECT_EXIT(
      {
        SetSyslogSink(&DropSyslogLine);
        LogClass channel("f");
        channel.SetPrintToConsole(true);
        errno = EPERM;
        LogFatalErrnoExit(channel, "cannot %s", "go on");
      },
      ::testing::ExitedWithCode(1), "f FATAL cannot go on: Operation not permitted");
  // Here errno 0 gives the system text "Success", not "See above", and the abort ends the child by
  // a signal.
  EXPECT_DEATH(
      {
        SetSyslogSink(&DropSyslogLine);
        LogClassPtr channel = MakeLogClass("g");
        channel->SetPrintToConsole(true);
        errno = 0;
        LogFatalErrnoAbort(channel, "stop");
      },
      "g FATAL stop: Success");
}

TEST_F(LogTest, PrintfWritesLongTextsWholeAndTestsTheLevel) {
  SyslogCapture capture;
  LogClass channel("p");
  const std::string long_text(5000, 'z');
  // The 5000-character argument comes out whole, with the text after it.
  EXPECT_TRUE(channel.Printf(kLogInfo, "%s|%d|%s", long_text.c_str(), 42, "end"));
  EXPECT_TRUE(channel.Printf(kLogInfo, "short %d", 7));
  channel.SetLevel(kLogError);
  // Printf returns true even when the level hides the line.
  EXPECT_TRUE(channel.Printf(kLogInfo, "hidden %d", 8));
  const auto texts = capture.Texts();
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ(ThreadPrefix() + "p INFO " + long_text + "|42|end", texts[0]);
  EXPECT_EQ(ThreadPrefix() + "p INFO short 7", texts[1]);
}

std::string g_saved_text;
// The hook hands LocalSave the string that it fills.
std::string* SaveTarget() { return &g_saved_text; }

TEST(LogLocalSaveTest, RunsOnlyWithFlagAndHook) {
  LogClass channel("s");
  g_saved_text = "old";
  // With the flag off and no hook, LocalSave leaves the text alone.
  channel.LocalSave(0x10, "ignored");
  EXPECT_EQ("old", g_saved_text);

  LogClass::m_need_local_save_log = true;
  LogClass::m_local_callback = &SaveTarget;
  channel.LocalSave(0x10, "replaced");
  EXPECT_EQ("replaced", g_saved_text);
  // The first call replaced the saved text; this call, with the other code, appends " appended\n"
  // after it.
  channel.LocalSave(0x20, "appended");
  EXPECT_EQ(0u, g_saved_text.find("replaced"));
  EXPECT_NE(std::string::npos, g_saved_text.find(" appended\n"));
  // These static members are reset so that later tests do not reach the hook.
  LogClass::m_need_local_save_log = false;
  LogClass::m_local_callback = nullptr;
}

}  // namespace
}  // namespace base
}  // namespace quvex
