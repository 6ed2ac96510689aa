// The notification mail: through the real msmtp to an SMTP sink on 127.0.0.1
// with a configuration loaded from the stand-in agent, the mail command's
// "%s", and the status lines of the mail program.
#include "nss/policy/mail_notification.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "nss/policy/conf_holder.h"
#include "policy/support/actions_scanner.h"
#include "policy/support/policy_conf.h"
#include "policy/support/policy_log.h"
#include "policy/support/smtp_sink.h"

namespace quvex {
namespace nss {
namespace {

using test_support::PolicyLogMessages;
using test_support::SyslogCapture;
// Log lines, mail headers and recipients are compared as whole vectors, so both the order and the
// count of entries matter.
typedef std::vector<std::string> Lines;

// Wraps a CheckRequest in request_t with CheckRequest's own deleter; the size defaults to 10
// bytes, and a test may pass its own (77 below) to see it come out as the mail's $SIZE$.
request_t Request(const std::string& path, uint64_t size = 10) {
  return request_t(new CheckRequest(path, size, "bob"), CheckRequest::deleter());
}

class MailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_scanner = new test_support::ActionsScanner(
        {"@INFECTED@ code=0x20 virus=Eicar-Test virus=" +
         test_support::RuleValue("Second\r\nBcc: v@example.org") +
         " report=line\\s1 report=line\\s2"});
  }
  // The pointer is reset as well as freed, so a later SetUpTestSuite starts from null.
  static void TearDownTestSuite() {
    delete s_scanner;
    s_scanner = nullptr;
  }

  // Each call scans a body holding the marker, so the rule above fires, and returns a new
  // ScanProto that the caller owns.
  std::unique_ptr<ipc::ScanProto> Infected() {
    return s_scanner->ScanBody("x @INFECTED@", false);
  }

  // Shared by MailTest and MailCommandTest; it is valid only between SetUpTestSuite and
  // TearDownTestSuite.
  static test_support::ActionsScanner* s_scanner;
};

test_support::ActionsScanner* MailTest::s_scanner = nullptr;

TEST_F(MailTest, DeliversTheTemplateThroughMsmtpWithoutForgedHeaders) {
  ASSERT_EQ(0, access("/usr/bin/msmtp", X_OK)) << "scripts/install-deps.sh installs msmtp";
  // The sink must exist before the configuration text, which takes its port.
  test_support::SmtpSink sink;
  // -t takes the recipients from the headers: a forged Bcc would be mailed.
  test_support::PolicyConf conf(
      "Notifications/Hostmaster=admin@example.org\n"
      "Notifications/MailCommand=/usr/bin/msmtp -C /dev/null --host=127.0.0.1 "
      "--port=" + std::to_string(sink.Port()) +
      " --auth=off --tls=off -t --from=%s\n");
  // Written before Load() so that Load reads this template; each $NAME$ is filled from the
  // request, the scan result or the configuration.
  test_support::WriteWholeFile(
      conf.Tree().MailTemplatePath(),
      "To: $HOSTMASTER$\nSubject: $REASON$ $VIRUSES$ in $FILE$\n\n"
      "$ACTION$: $FILE$ ($SIZE$ bytes) has $VIRUSES$.\n$DAEMON_REPORT$\n");
  ASSERT_TRUE(conf.Load());
  const ConfHolder& holder = conf.Holder();
  SyslogCapture capture;
  base::Log.SetLevel(base::kLogDebug);

  // Carries a CR LF with a Bcc line and a bare LF in the file's name; in the Subject below each CR
  // and each LF comes out as a space, giving the double space before "Bcc", while in the body the
  // CR LF arrives as a single newline.
  const request_t request = Request("/media/nss/VOL1/a\r\nBcc: w@example.org\nb.doc", 77);
  const auto scan = Infected();
  // Passes the configuration's Infected event; MailCommandTest passes nullptr here instead.
  SendNotification(request, *scan, holder, holder.m_check_events.Infected());

  // Exactly one mail reaches the sink, with the hostmaster as the sender (from --from=%s) and as
  // the only recipient, so neither forged Bcc was mailed.
  const auto messages = sink.Messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ("admin@example.org", messages[0].from);
  EXPECT_EQ(Lines{"admin@example.org"}, messages[0].to);
  const Lines headers = test_support::MailHeaders(messages[0]);
  EXPECT_NE(headers.end(), std::find(headers.begin(), headers.end(),
                                     "To: admin@example.org"));
  EXPECT_NE(headers.end(),
            std::find(headers.begin(), headers.end(),
                      "Subject: Infected Eicar-Test, Second  Bcc: v@example.org "
                      "in /media/nss/VOL1/a  Bcc: w@example.org b.doc"));
  // No header line starts with "Bcc:": both forged lines ended up inside the Subject.
  for (const std::string& header : headers) {
    EXPECT_NE(0u, header.compare(0, 4, "Bcc:")) << header;
  }
  // $ACTION$ comes out as "cure", $VIRUSES$ joins the names with ", ", and $DAEMON_REPORT$ puts
  // each report line on a line of its own.
  EXPECT_EQ("cure: /media/nss/VOL1/a\nBcc: w@example.org\nb.doc (77 bytes) has "
            "Eicar-Test, Second\nBcc: v@example.org.\nline 1\nline 2\n",
            test_support::MailBody(messages[0]));
  EXPECT_EQ(Lines{}, PolicyLogMessages(capture, "WARN"));
  EXPECT_EQ(Lines{}, PolicyLogMessages(capture, "ERROR"));
}

// Drives SendNotification with a ConfHolder filled by hand instead of a loaded configuration; each
// test picks the command through Send and may replace the template.
class MailCommandTest : public MailTest {
 protected:
  MailCommandTest() {
    m_conf.m_hostmaster = "admin@example.org";
    m_conf.m_mail_template = "Subject: test\n\nbody\n";
    base::Log.SetLevel(base::kLogDebug);
  }

  // Sends one mail through command; the main log's lines at WARN and above
  // and the DEBUG lines naming the command.
  Lines Send(const std::string& command) {
    m_conf.m_mail_command = command;
    // The capture is cleared after the scan, so only the lines logged by SendNotification remain.
    SyslogCapture capture;
    const auto scan = Infected();
    capture.Clear();
    SendNotification(Request("/v/f"), *scan, m_conf, nullptr);
    Lines lines;
    // Lines are gathered label by label, all ERROR lines first, then WARN, then DEBUG, so the
    // expected vectors follow that order whatever order they were logged in.
    for (const char* label : {"ERROR", "WARN", "DEBUG"}) {
      for (const std::string& message : PolicyLogMessages(capture, label)) {
        if (message.find("command") != std::string::npos ||
            message.find("e-mail") != std::string::npos ||
            message.find("Command") != std::string::npos) {
          lines.push_back(std::string(label) + " " + message);
        }
      }
    }
    return lines;
  }

  test_support::ScratchDir m_dir;
  ConfHolder m_conf;
};

// A program that ends without reading is reported by its status line, once,
// whether it ended before the mail was written (a mail larger than the pipe
// always finds it gone) or after.
TEST_F(MailCommandTest, LogsHowTheMailProgramEnded) {
  // A single 200000-byte argument is larger than the limit Linux puts on one exec argument, so the
  // exec fails with E2BIG.
  const std::string too_long = "cat " + std::string(200000, 'x');
  struct Case {
    std::string command;
    Lines lines;
  };
  const Case cases[] = {
      {"cat >/dev/null",
       {"DEBUG Going to send notification e-mail to: 'cat >/dev/null'...",
        "DEBUG Success exec command 'cat >/dev/null'"}},
      {"exit 3",
       {"WARN Command 'exit 3' stopped with non zero exit status: 3",
        "DEBUG Going to send notification e-mail to: 'exit 3'..."}},
      {"kill -9 $$",
       {"WARN Command 'kill -9 $$' exited by signal 9",
        "DEBUG Going to send notification e-mail to: 'kill -9 $$'..."}},
      {too_long,
       {"ERROR Error in send e-mail by '" + too_long + "': Argument list too long",
        "DEBUG Going to send notification e-mail to: '" + too_long + "'..."}},
  };
  // The 4 MiB body (4 << 20 bytes) is larger than a pipe holds; the expected lines stay the same
  // for both bodies, so a program that ends with a nonzero status or by a signal gets no extra
  // write error.
  for (const std::string& body : {std::string("Subject: test\n\nbody\n"),
                                  std::string(4 << 20, 'm')}) {
    m_conf.m_mail_template = body;
    for (const Case& c : cases) {
      // Only the first 40 characters of the command go into the trace, so the 200000-byte command
      // does not flood the output.
      SCOPED_TRACE(c.command.substr(0, 40) + ", body of " + std::to_string(body.size()));
      EXPECT_EQ(c.lines, Send(c.command));
    }
  }
}

// The shell closes its input and exits 0; because the status is a success, the broken pipe while
// writing 4 MiB is the one ERROR, and "Success exec command" is still logged.
TEST_F(MailCommandTest, AProgramThatReadsNothingCostsAWriteErrorOnly) {
  m_conf.m_mail_template = std::string(4 << 20, 'm');
  EXPECT_EQ((Lines{"ERROR Error in write e-mail body to 'exec 0<&-; exit 0': Broken pipe",
                   "DEBUG Going to send notification e-mail to: 'exec 0<&-; exit 0'...",
                   "DEBUG Success exec command 'exec 0<&-; exit 0'"}),
            Send("exec 0<&-; exit 0"));
}

TEST_F(MailCommandTest, PutsTheHostmasterForEveryPercentS) {
  const std::string out = m_dir / "out";
  // "x%sy" holds a %s itself and comes out unchanged ("x%sy-x%sy"), so the inserted text is not
  // substituted again.
  for (const std::string hostmaster : {"admin@example.org", "x%sy"}) {
    SCOPED_TRACE(hostmaster);
    m_conf.m_hostmaster = hostmaster;
    // echo writes both substitutions, then cat appends the mail read from standard input, which
    // shows that the template is piped exactly as written.
    Send("echo %s-%s > '" + out + "'; cat >> '" + out + "'");
    EXPECT_EQ(hostmaster + "-" + hostmaster + "\nSubject: test\n\nbody\n",
              test_support::ReadWholeFile(out));
  }
}

// With an empty template no command is started (the sentinel file never appears) and nothing is
// logged, not even at DEBUG.
TEST_F(MailCommandTest, AnEmptyTextSendsAndLogsNothing) {
  const std::string sentinel = m_dir / "started";
  m_conf.m_mail_template.clear();
  EXPECT_EQ(Lines{}, Send("touch '" + sentinel + "'"));
  EXPECT_NE(0, access(sentinel.c_str(), F_OK));
}

}  // namespace
}  // namespace nss
}  // namespace quvex
