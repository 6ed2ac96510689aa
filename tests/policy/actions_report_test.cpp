// The report action: the hostile corpus as file names, virus names and report
// lines (from the stand-in quvexd) through the report command in every
// quoting context; the command's status lines; the decision line of
// ApplyAction.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/qx_actions.h"
#include "policy/support/actions_hostile_names.h"
#include "policy/support/actions_scanner.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace nss {
namespace {

using test_support::PolicyLogMessages;
using test_support::SyslogCapture;
typedef std::vector<std::string> Lines;

// Builds a shared CheckRequest for the path with an empty third argument and a default size of 10,
// released through CheckRequest's own deleter.
request_t Request(const std::string& path, uint64_t size = 10) {
  return request_t(new CheckRequest(path, size, ""), CheckRequest::deleter());
}

class ReportTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs of the suite apart. The hostile values are built around
  // this path, and every test treats the file's existence as proof that part of a value ran as
  // shell code.
  static std::string Sentinel() {
    return "/tmp/qx-actions-report-SENTINEL-" + std::to_string(getpid());
  }

  // The rules are built once for the suite. Marker @AB@ gives code 0x20 with viruses A and B. Each
  // hostile value n gets marker @Vn@, whose virus name and report text are that value, so scanning
  // "body @V3@" returns value 3 as both.
  static void SetUpTestSuite() {
    std::vector<std::string> rules = {"@AB@ code=0x20 virus=A virus=B"};
    const Lines values = test_support::HostileValues(Sentinel());
    for (size_t n = 0; n < values.size(); ++n) {
      rules.push_back("@V" + std::to_string(n) + "@ code=0x20 virus=" +
                      test_support::RuleValue(values[n]) + " report=" +
                      test_support::RuleValue(values[n]));
    }
    s_scanner = new test_support::ActionsScanner(rules);
  }
  static void TearDownTestSuite() {
    delete s_scanner;
    s_scanner = nullptr;
  }

  // Any leftover sentinel from an earlier run is unlinked so that it cannot fail the access
  // checks. Mail is off so that only the external program runs. Debug level lets the success line
  // of LogsHowTheReportCommandEnded reach the log.
  ReportTest() : m_recorder(m_dir.Path()) {
    unlink(Sentinel().c_str());
    m_conf.m_send_mail = false;
    base::Log.SetLevel(base::kLogDebug);
  }

  // The marker embedded in the body picks which suite rule decides the scan result.
  std::unique_ptr<ipc::ScanProto> Scan(const std::string& marker) {
    return s_scanner->ScanBody("body " + marker, false);
  }

  static test_support::ActionsScanner* s_scanner;
  test_support::ScratchDir m_dir;
  const test_support::RecordingScript m_recorder;
  ConfHolder m_conf;
};

test_support::ActionsScanner* ReportTest::s_scanner = nullptr;

// Each macro appears unquoted, single-quoted, double-quoted and glued to other text. Every
// expansion must reach the recording script as exactly one argument holding the raw value.
TEST_F(ReportTest, HostileNamesReachTheCommandAsOneArgumentEach) {
  m_conf.m_external_program =
      m_recorder.Path() +
      " $FILE$ '$FILE$' \"$FILE$\" pre$VIRUSES$ 'x $VIRUSES$' \"$(echo y) $VIRUSES$\""
      " $DAEMON_REPORT$ '$DAEMON_REPORT$' \"$DAEMON_REPORT$\"";
  const QxReportAction report;
  const Lines values = test_support::HostileValues(Sentinel());
  for (size_t n = 0; n < values.size(); ++n) {
    SCOPED_TRACE("[" + values[n] + "]");
    const std::string path = "/media/nss/VOL1/" + values[n];
    std::string name = values[n];
    // Virus names and report text arrive trimmed like every daemon string, so the expected name is
    // trimmed the same way, while the path keeps the raw value.
    ipc::ScanProto::TrimDaemonString(name);  // as every string from quvexd
    const auto scan = Scan("@V" + std::to_string(n) + "@");
    ASSERT_EQ(Lines{name}, scan->GetViruses());
    m_recorder.Clear();
    // Select(0x20) returns the event whose mask holds bit 0x20, so the action runs with that
    // event's name and settings.
    report.Exec(Request(path), *scan, m_conf, m_conf.m_check_events.Select(0x20));
    // The last double-quoted argument shows that the command's own $(echo y) still runs, while the
    // value standing for $VIRUSES$ stays literal text.
    EXPECT_EQ((Lines{path, path, path, "pre" + name, "x " + name, "y " + name,
                     name, name, name}),
              m_recorder.Arguments());
    // access returns nonzero when the sentinel is absent, so no value was executed.
    ASSERT_NE(0, access(Sentinel().c_str(), F_OK)) << "injected";
  }
}

// The README's example of a report command that keeps a log: a name holding
// line breaks, which any user may give a file, still makes one line, and the
// line gives the name back, so that no user can write a line of their own
// into the administrator's log.
TEST_F(ReportTest, TheReadmeLogCommandWritesOneLinePerReport) {
  const std::string log = m_dir / "av.txt";
  m_conf.m_external_program = test_support::ReadmeReportCommand(log);
  const QxCheckEvent* event = m_conf.m_check_events.Select(0x20);
  // Each log line must start with the event name and the action name, each followed by a space;
  // the path comes after.
  const std::string prefix = event->m_name + " " + event->m_action->Name() + " ";
  const Lines values = test_support::HostileValues(Sentinel());
  const auto scan = Scan("@AB@");
  for (const std::string& value : values) {
    // One report per hostile path, all sharing the same two-virus scan.
    QxReportAction().Exec(Request("/media/nss/VOL1/" + value), *scan, m_conf, event);
  }
  const Lines lines = test_support::SplitLines(test_support::ReadWholeFile(log));
  // A line break written raw into the log would give more lines than reports, so the counts must
  // match.
  ASSERT_EQ(values.size(), lines.size());
  for (size_t n = 0; n < values.size(); ++n) {
    SCOPED_TRACE("[" + values[n] + "]");
    ASSERT_EQ(0u, lines[n].find(prefix)) << lines[n];
    // Read back as printf '%b' reads it: only "\\" and "\n" occur.
    std::string name;
    // Decodes the escaped path: a backslash before 'n' becomes a newline, and a backslash before
    // any other character yields that character. A lone trailing backslash is kept as it is.
    for (size_t at = prefix.size(); at < lines[n].size(); ++at) {
      if (lines[n][at] == '\\' && at + 1 < lines[n].size()) {
        name += lines[n][++at] == 'n' ? '\n' : lines[n][at];
      } else {
        name += lines[n][at];
      }
    }
    EXPECT_EQ("/media/nss/VOL1/" + values[n], name);
  }
  ASSERT_NE(0, access(Sentinel().c_str(), F_OK)) << "injected";
}

TEST_F(ReportTest, LogsHowTheReportCommandEnded) {
  // 200000 characters are far past what exec accepts as arguments, so starting the command fails
  // with "Argument list too long".
  const std::string too_long = "true " + std::string(200000, 'x');
  struct Case {
    std::string command;
    Lines lines;
  };
  // The cases cover a zero exit at DEBUG, a nonzero exit and a death by signal 15 at WARN, and two
  // ERROR lines. One is a failed start; the other is $FILE$ inside backquotes, which is refused
  // before anything runs.
  const Case cases[] = {
      {"exit 0", {"DEBUG Success exec command 'exit 0'"}},
      {"exit 3", {"WARN Command 'exit 3' stopped with non zero exit status: 3"}},
      {"kill -TERM $$", {"WARN Command 'kill -TERM $$' exited by signal 15"}},
      {too_long,
       {"ERROR Error in send e-mail by '" + too_long +
        "' command: Argument list too long"}},
      {"echo `echo $FILE$`",
       {"ERROR Error in report command 'echo `echo $FILE$`': macro $FILE$ "
        "stands where the shell cannot take it quoted"}},
  };
  const auto scan = Scan("@AB@");
  SyslogCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 40));
    m_conf.m_external_program = c.command;
    capture.Clear();
    QxReportAction().Exec(Request("/v/f"), *scan, m_conf, nullptr);
    Lines lines;
    // Messages are gathered in the order ERROR, WARN, DEBUG. The "Going to exec:" and "process "
    // lines are skipped because their content is not fixed by the case.
    for (const char* label : {"ERROR", "WARN", "DEBUG"}) {
      for (const std::string& message : PolicyLogMessages(capture, label)) {
        if (message.compare(0, 14, "Going to exec:") == 0) continue;
        if (message.compare(0, 8, "process ") == 0) continue;
        lines.push_back(std::string(label) + " " + message);
      }
    }
    EXPECT_EQ(c.lines, lines);
  }
}

// Both commands append to one file, so its contents show the order of the runs. The mail command's
// exit status 1 only adds a WARN line and does not stop the external program.
TEST_F(ReportTest, SendsTheMailFirstAndRunsTheCommandEvenWhenTheMailFails) {
  const std::string order = m_dir / "order";
  m_conf.m_send_mail = true;
  m_conf.m_mail_template = "Subject: $FILE$\n\n";
  m_conf.m_mail_command = "echo mail >> '" + order + "'; exit 1";
  m_conf.m_external_program = "echo command >> '" + order + "'";
  SyslogCapture capture;
  QxReportAction().Exec(Request("/v/f"), *Scan("@AB@"), m_conf, nullptr);
  EXPECT_EQ("mail\ncommand\n", test_support::ReadWholeFile(order));
  EXPECT_EQ(Lines{"Command 'echo mail >> '" + order +
                  "'; exit 1' stopped with non zero exit status: 1"},
            PolicyLogMessages(capture, "WARN"));
}

TEST_F(ReportTest, ApplyActionWritesTheDecisionAfterTheAction) {
  struct Case {
    std::string marker;
    std::string line;
  };
  // With no external program, the decision line from ApplyAction is the only WARN message
  // expected.
  m_conf.m_external_program.clear();
  // The decision line lists the bracketed path, the size, the event name, the action, the viruses
  // when there are any, and the code in hex. A scan from Unsent has code 0x0 and no viruses field.
  const Case cases[] = {
      {"@AB@",
       "[/media/nss/VOL1/a b.doc] size=4096 setting=Incurable action=report "
       "viruses=[A, B] code=0x20"},
      {"", "[/media/nss/VOL1/a b.doc] size=4096 setting=Incurable action=report code=0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    const auto scan = c.marker.empty() ? s_scanner->Unsent() : Scan(c.marker);
    SyslogCapture capture;
    ApplyAction(QxReportAction(), Request("/media/nss/VOL1/a b.doc", 4096), *scan,
                m_conf, m_conf.m_check_events.Select(0x20));
    EXPECT_EQ(Lines{c.line}, PolicyLogMessages(capture, "WARN"));
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
