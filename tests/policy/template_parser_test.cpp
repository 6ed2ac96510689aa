// Notification templates: macro grammar and values as one table, the TIME
// format, the mail headers a value cannot extend, and the report command's
// quoting, with values from a real scan reply of the stand-in quvexd.
#include "nss/policy/template_parser.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "nss/policy/check_request.h"
#include "nss/policy/conf_holder.h"
#include "policy/support/actions_scanner.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace nss {
namespace {

using test_support::ActionsScanner;
using test_support::RuleValue;

class TemplateTest : public ::testing::Test {
 protected:
  // One scanner serves the whole suite with three rules, each keyed by a marker that Scan places
  // in the body it sends.
  static void SetUpTestSuite() {
    s_scanner = new ActionsScanner({
        "@AB@ code=0x20 virus=A virus=B report=first\\sline report=second",
        "@HOSTILE@ code=0x20 virus=" + RuleValue("Evil\r\nBcc: x@y") +
            " virus=" + RuleValue("it's $(id)") +
            " report=" + RuleValue("a \"b\" `c`"),
        "@NOTHING@ code=0x40",
    });
  }
  static void TearDownTestSuite() {
    delete s_scanner;
    s_scanner = nullptr;
  }

  TemplateTest()
      : m_request(new CheckRequest("/media/nss/VOL1/x.doc", 1234, "bob"),
                  CheckRequest::deleter()) {
    // This address is what $HOSTMASTER$ expands to in the cases below.
    m_conf.m_hostmaster = "admin@example.org";
  }

  std::unique_ptr<ipc::ScanProto> Scan(const std::string& marker) {
    return s_scanner->ScanBody("contents " + marker, false);
  }

  static ActionsScanner* s_scanner;
  ConfHolder m_conf;
  request_t m_request;
};

ActionsScanner* TemplateTest::s_scanner = nullptr;

TEST_F(TemplateTest, ReplacesEachKnownMacroAndLeavesTheRest) {
  const auto scan = Scan("@AB@");
  const auto empty = Scan("@NOTHING@");
  // The Infected event supplies the values of $REASON$ and $action$, "Infected" and "cure" in the
  // table.
  const QxCheckEvent* infected = m_conf.m_check_events.Infected();
  struct Case {
    std::string text;
    std::string expanded;
    // When false the case uses the @NOTHING@ reply, code 0x40 with no names or report, so
    // $VIRUSES$ and $DAEMON_REPORT$ expand to nothing.
    bool names = true;  // scan with the names A, B and two report lines
  };
  const Case cases[] = {
      {"Virus $VIRUSES$ in $file$", "Virus A, B in /media/nss/VOL1/x.doc"},
      {"$UNKNOWN$", "$UNKNOWN$"},
      {"cost $$ and $$$", "cost $$ and $$$"},
      {"$ FILE$", "$ FILE$"},
      {"$FILE$$SIZE$", "/media/nss/VOL1/x.doc1234"},
      {"no dollar sign", "no dollar sign"},
      {"", ""},
      {"[$DAEMON_REPORT$][$VIRUSES$]", "[][]", false},
      {"$DAEMON_REPORT$", "first line\nsecond"},
      {"$File$ $SIZE$ $Hostmaster$ $VERSION$",
       "/media/nss/VOL1/x.doc 1234 admin@example.org 6.0.2.2"},
      {"$REASON$: $action$", "Infected: cure"},
      {"$$FILE$$", "/media/nss/VOL1/x.doc$"},
      {"$A$B$FILE$", "$A$B/media/nss/VOL1/x.doc"},
      {"$FILE$ is $FILE", "/media/nss/VOL1/x.doc is $FILE"},
      // A value is not searched again: the path holds no macro here, but a
      // virus name does below.
      {"a\n$FILE$\n\tb", "a\n/media/nss/VOL1/x.doc\n\tb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expanded, ExpandTemplate(c.text, m_request,
                                         c.names ? *scan : *empty, m_conf,
                                         infected));
  }
}

TEST_F(TemplateTest, InsertsValuesWithoutSearchingThemAgain) {
  const auto scan = Scan("@HOSTILE@");
  // The path itself holds "$SIZE$"; it comes out unchanged while the template's own $SIZE$ becomes
  // 7.
  request_t request(new CheckRequest("/v/$SIZE$", 7, ""), CheckRequest::deleter());
  EXPECT_EQ("/v/$SIZE$ 7",
            ExpandTemplate("$FILE$ $SIZE$", request, *scan, m_conf, nullptr));
}

TEST_F(TemplateTest, WritesTheLocalTimeWithEnglishMonthNames) {
  const auto scan = Scan("@AB@");
  const std::string time =
      ExpandTemplate("$TIME$", m_request, *scan, m_conf, nullptr);
  // The clock moves, so only the shape is checked: year, English three-letter month, day, then
  // hours, minutes and seconds.
  EXPECT_TRUE(boost::regex_match(
      time, boost::regex("20[0-9]{2}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|"
                         "Oct|Nov|Dec)-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
      << time;
}

TEST_F(TemplateTest, LogsEachMacroAtDebug) {
  test_support::SyslogCapture capture;
  // Debug is switched on so that the per-macro lines are written at all.
  base::Log.SetLevel(base::kLogDebug);
  const auto scan = Scan("@AB@");
  // Cleared after the scan so that only the lines ExpandTemplate writes are compared.
  capture.Clear();
  ExpandTemplate("$size$ $NOPE$ $VIRUSES$", m_request, *scan, m_conf, nullptr);
  // Macro names match without regard to case, so $size$ is logged as SIZE; an unknown macro is
  // logged and left in place.
  EXPECT_EQ((std::vector<std::string>{"process SIZE to 1234 ...",
                                      "Ignore unknown macros $NOPE$",
                                      "process VIRUSES to A, B ..."}),
            test_support::PolicyLogMessages(capture, "DEBUG"));
}

TEST_F(TemplateTest, MailHeadersTakeNoLineBreakFromAValue) {
  const auto scan = Scan("@HOSTILE@");
  request_t request(new CheckRequest("/v/a\r\nBcc: victim@example.org\n", 3, ""),
                    CheckRequest::deleter());
  const std::string mail = ExpandMailTemplate(
      "To: $HOSTMASTER$\nSubject: $VIRUSES$ in $FILE$\n\n$FILE$\n$VIRUSES$\n",
      request, *scan, m_conf, nullptr);
  // In the header part each CR and LF of a value becomes a space, so "Evil\r\nBcc" gives "Evil
  // Bcc" and the path's trailing LF a trailing space; in the body the same values keep their line
  // breaks.
  EXPECT_EQ(
      "To: admin@example.org\n"
      "Subject: Evil  Bcc: x@y, it's $(id) in /v/a  Bcc: victim@example.org \n"
      "\n"
      "/v/a\r\nBcc: victim@example.org\n\n"
      "Evil\r\nBcc: x@y, it's $(id)\n",
      mail);
  // Where a value empties a line, the body begins there.
  request_t unnamed(new CheckRequest("/v/b", 0, ""), CheckRequest::deleter());
  const auto empty = Scan("@NOTHING@");
  // $VIRUSES$ is empty for @NOTHING@, so its line becomes empty and ends the headers; the X-Line
  // after it is body text.
  EXPECT_EQ("Subject: s\n\nX-Line: /v/b\n",
            ExpandMailTemplate("Subject: s\n$VIRUSES$\nX-Line: $FILE$\n",
                               unnamed, *empty, m_conf, nullptr));
}

TEST_F(TemplateTest, QuotesCommandValuesForTheirPlace) {
  const auto scan = Scan("@HOSTILE@");
  // $FILE$ outside quotes is wrapped in single quotes, inside double quotes the value's $ gets a
  // backslash, the report with no single quote appears unchanged between the template's quotes,
  // and $UNKNOWN$ stays as written.
  EXPECT_EQ("rec '/media/nss/VOL1/x.doc' \"Evil\r\nBcc: x@y, it's \\$(id)\" "
            "'a \"b\" `c`' $UNKNOWN$",
            ExpandCommandTemplate(
                "rec $FILE$ \"$VIRUSES$\" '$DAEMON_REPORT$' $UNKNOWN$",
                m_request, *scan, m_conf, nullptr));
}

TEST_F(TemplateTest, RefusesACommandWithAMacroWhereNoQuotingIsSafe) {
  const auto scan = Scan("@AB@");
  // Each template puts $FILE$ where no quoting holds: in a backquote, inside ${...}, after a
  // comment sign, after a backslash, right after another $...$, or after a $'...' string.
  const std::vector<std::string> refused = {
      "rec `echo $FILE$`", "rec ${x:- $FILE$}", "rec # $FILE$",
      "rec \\$FILE$",      "rec $A$$FILE$",    "rec $'x' $FILE$",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    // The check alone and the expansion must both refuse the template.
    EXPECT_THROW(CheckCommandTemplate(text), std::invalid_argument);
    EXPECT_THROW(ExpandCommandTemplate(text, m_request, *scan, m_conf, nullptr),
                 std::invalid_argument);
  }
  // Unknown macros are shell text, wherever they stand.
  for (const char* text :
       {"rec `echo $NOPE$` $FILE$", "rec \"$FILE$\" # $NOPE$", "rec ${HOME}/$FILE$"}) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(CheckCommandTemplate(text));
  }
  try {
    CheckCommandTemplate("rec # $File$");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The message names the macro as written in the template, keeping its case.
    EXPECT_STREQ("macro $File$ stands where the shell cannot take it quoted", e.what());
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
