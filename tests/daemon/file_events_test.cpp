// File events and the modifier lookup: how each "file" element of a
// listFileEvents reply becomes a request, or an ignored event, or an ERROR
// line, on a volume of the mounted stand-in NSS; and the shortening of the
// modifier names NSS answers.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/qx_log_escape.h"
#include "daemon/support/collect_nss.h"
#include "nss/daemon/modifier.h"
#include "nss/daemon/nss_volume.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace {

using test_support::FileCall;

class FileEventsTest : public test_support::CollectNssTest {
 protected:
  // A file of `size` bytes made behind the volume, so that NSS records no
  // event of its own for it.
  void Make(const std::string& name, size_t size) {
    const boost::filesystem::path path = m_nss->BackingDir("VOL1") + "/" + name;
    boost::filesystem::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << std::string(size, 'x');
  }
};

// Every row's "file" element goes into one epoch, in table order; the pass
// must give each its outcome, in that order: a handler call, an ignore line
// at DEBUG, or an ERROR line for that event alone.
TEST_F(FileEventsTest, EachFileElementOfAListing) {
  const std::string own = test_support::OwnModifier();
  const std::string gone = Vol("gone.txt");
  const struct {
    std::string file;      // the "file" element
    std::string made;      // a file made behind the volume (3 bytes), if any
    std::string modifier;  // what NSS reports as its modifier, if set
    std::string call;      // the handler's call, "" for none
    std::string ignored;   // the DEBUG line
    std::string error;     // the ERROR line's reason
  } cases[] = {
      {"<file><name>\\a.txt</name><action>1</action><size>5</size></file>",
       "a.txt", "", FileCall(Vol("a.txt"), 5, own), "", ""},
      // Directories, deletions and metadata changes are of no interest, and
      // their size is not looked at.
      {"<file><name>\\d</name><directory/><action>1</action></file>", "", "",
       "", "ignore directory modification \\\\d", ""},
      {"<file><directory/><action>1</action></file>", "", "", "", "",
       "Can`t find name node in VFS xml answer"},
      {"<file><name>\\a.txt</name><action>2</action></file>", "", "", "",
       "ignore delete action on file \\\\a.txt", ""},
      {"<file><name>\\a.txt</name><action>4</action></file>", "", "", "",
       "ignore metadata change action on file \\\\a.txt", ""},
      // A rename is a change of its new name.
      {"<file><name>\\old.txt</name><action>5</action>"
       "<newName>\\dir\\new.txt</newName><size>7</size></file>",
       "dir/new.txt", "", FileCall(Vol("dir/new.txt"), 7, own), "", ""},
      {"<file><name>\\old.txt</name><action>5</action><size>7</size></file>",
       "", "", "", "", "Can`t find newName node in VFS xml answer"},
      {"<file><name>\\a.txt</name><action>1</action></file>", "", "", "", "",
       "Can`t find size node in VFS xml answer"},
      // Any other action is a change.
      {"<file><name>\\a.txt</name><action>3</action><size>1</size></file>",
       "", "", FileCall(Vol("a.txt"), 1, own), "", ""},
      {"<file><name>\\a.txt</name><action>0</action><size>2</size></file>",
       "", "", FileCall(Vol("a.txt"), 2, own), "", ""},
      {"<file><name>\\a.txt</name><action>-1</action><size>3</size></file>",
       "", "", FileCall(Vol("a.txt"), 3, own), "", ""},
      {"<file><name>\\a.txt</name><action>x</action><size>3</size></file>",
       "", "", "", "",
       "bad lexical cast: source type value could not be interpreted as target"},
      {"<file><name>\\a.txt</name><action>1</action><size>-1</size></file>",
       "", "", "", "",
       "bad lexical cast: source type value could not be interpreted as target"},
      {"<file><name>\\zero.txt</name><action>1</action><size>0</size></file>",
       "zero.txt", "", FileCall(Vol("zero.txt"), 0, own), "", ""},
      // Names: CDATA, backslashes, doubled separators, escapes.
      {"<file><name><![CDATA[\\c&d <e>.txt]]></name><action>1</action>"
       "<size>3</size></file>",
       "c&d <e>.txt", "", FileCall(Vol("c&d <e>.txt"), 3, own), "", ""},
      // A name's text is all its character data: "]]>" cannot stand in one
      // CDATA section, and a writer may mix sections with plain text.
      {"<file><name><![CDATA[\\x]]]]><![CDATA[>y.txt]]></name><action>1</action>"
       "<size>3</size></file>",
       "x]]>y.txt", "", FileCall(Vol("x]]>y.txt"), 3, own), "", ""},
      {"<file><name>\\p<![CDATA[&q.txt]]></name><action>5</action>"
       "<newName>\\r<![CDATA[&s]]>.txt</newName><size>3</size></file>",
       "r&s.txt", "", FileCall(Vol("r&s.txt"), 3, own), "", ""},
      {"<file><name>\\dir\\sub\\b.txt</name><action>1</action>"
       "<size>3</size></file>",
       "dir/sub/b.txt", "", FileCall(Vol("dir/sub/b.txt"), 3, own), "", ""},
      {"<file><name>\\\\a.txt</name><action>1</action><size>3</size></file>",
       "", "", FileCall(Vol("a.txt"), 3, own), "", ""},
      {"<file><name>/x&amp;y</name><action>1</action><size>3</size></file>",
       "x&y", "", FileCall(Vol("x&y"), 3, own), "", ""},
      // Names that would lead outside the volume.
      {"<file><name>\\..\\..\\etc\\passwd</name><action>1</action>"
       "<size>3</size></file>",
       "", "", "", "", "wrong file name '/../../etc/passwd': outside the volume"},
      {"<file><name>\\dir\\..</name><action>1</action><size>3</size></file>",
       "", "", "", "", "wrong file name '/dir/..': outside the volume"},
      {"<file><name>a.txt</name><action>1</action><size>3</size></file>", "",
       "", "", "", "wrong file name 'a.txt': outside the volume"},
      {"<file><name></name><action>1</action><size>3</size></file>", "", "", "",
       "", "can`t find filename in name"},
      {"<file><name><![CDATA[]]></name><action>1</action><size>3</size></file>",
       "", "", "", "", "receive empty name!"},
      // The modifier lookup: its forms, a file already gone, an empty name.
      {"<file><name>\\dn.txt</name><action>1</action><size>3</size></file>",
       "dn.txt", ".CN=jsmith.OU=staff.O=corp",
       FileCall(Vol("dn.txt"), 3, "jsmith"), "", ""},
      {"<file><name>\\sv.txt</name><action>1</action><size>3</size></file>",
       "sv.txt", "[Supervisor]", FileCall(Vol("sv.txt"), 3, "Supervisor"), "",
       ""},
      {"<file><name>\\lc.txt</name><action>1</action><size>3</size></file>",
       "lc.txt", ".cn=admin.O=corp",
       FileCall(Vol("lc.txt"), 3, ".cn=admin.O=corp"), "", ""},
      {"<file><name>\\gone.txt</name><action>1</action><size>3</size></file>",
       "", "", "", "",
       "XML VFS response not successfully (-2): no such file: " + gone},
  };

  auto volume = nss::NssVolume::Create("VOL1", &m_conf);
  std::vector<std::string> calls;
  std::vector<std::string> ignored;
  std::vector<std::string> errors;
  for (const auto& c : cases) {
    if (!c.made.empty()) Make(c.made, 3);
    if (!c.modifier.empty()) m_nss->SetModifier(Vol(c.made), c.modifier);
    m_nss->InjectEvent("VOL1", c.file);
    if (!c.call.empty()) calls.push_back(c.call);
    if (!c.ignored.empty()) ignored.push_back(c.ignored);
    if (!c.error.empty()) {
      errors.push_back("Error in processing some file on VOL1 volume: " + c.error);
    }
  }
  test_support::FileCalls handled;
  volume->ProcessEvents(handled.Handler());
  // A lookup that found its file gone fails once no rename listed by the
  // next passes has moved it.
  volume->ProcessEvents(handled.Handler());
  volume->ProcessEvents(handled.Handler());

  EXPECT_EQ(calls, handled.Calls());
  EXPECT_EQ(errors, test_support::PolicyLogMessages(m_log, "ERROR"));
  std::vector<std::string> debug_ignored;
  for (const std::string& line : test_support::PolicyLogMessages(m_log, "DEBUG")) {
    if (line.compare(0, 7, "ignore ") == 0) debug_ignored.push_back(line);
  }
  EXPECT_EQ(ignored, debug_ignored);
}

// The modifier only names who changed the file: when NSS cannot be asked
// (a refused request, a reply lost or garbled, also on the fresh stream a
// failed exchange is repeated on), a file that is still there is handed on
// without it, with one ERROR line. A file that is gone stays dropped.
TEST_F(FileEventsTest, AFailedModifierLookupKeepsAnExistingFileFromNoScan) {
  const std::string eio = std::strerror(EIO);
  const struct {
    const char* fault;
    std::function<void(const test_support::NssStandin&)> inject;
    std::string reason;
  } cases[] = {
      {"refused", [](const test_support::NssStandin& nss) { nss.FailNext("files.cmd:idInfo", -5, "busy"); },
       "XML VFS response not successfully (-5): busy"},
      {"EIO on read", [](const test_support::NssStandin& nss) { nss.RefuseRead("files.cmd:idInfo", EIO, 2); },
       "error in read response from VFS: " + eio},
      {"malformed reply",
       [](const test_support::NssStandin& nss) {
         nss.ReplyNext("files.cmd:idInfo", "<fileReply><result", true, 2);
       },
       "expected >"},
      {"a reply without a name",
       [](const test_support::NssStandin& nss) {
         nss.ReplyNext("files.cmd:idInfo",
                       "<fileReply><result value=\"0\"/><fileInfo><getFileInfo><result "
                       "value=\"0\"/><idInfo><modifier><name></name></modifier></idInfo>"
                       "</getFileInfo></fileInfo></fileReply>");
       },
       "can`t get modifier name"},
  };
  auto volume = nss::NssVolume::Create("VOL1", &m_conf);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    m_log.Clear();
    Make("a.txt", 3);
    // A lookup that works leaves the stream open, so a failed exchange is
    // sent once more before the lookup gives up: the faults come twice.
    ASSERT_EQ(test_support::OwnModifier(), nss::GetModifierName(Vol("a.txt")));
    m_nss->InjectEvent(
        "VOL1", "<file><name>\\a.txt</name><action>1</action><size>3</size></file>");
    c.inject(*m_nss);
    test_support::FileCalls handled;
    volume->ProcessEvents(handled.Handler());
    EXPECT_EQ(0, m_nss->PendingRules());
    EXPECT_EQ(std::vector<std::string>({FileCall(Vol("a.txt"), 3, "")}), handled.Calls());
    const std::vector<std::string> errors = test_support::PolicyLogMessages(m_log, "ERROR");
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find(c.reason)) << errors[0];
  }
}

// Line ends travel to NSS as character references, so a lookup names the
// file the event named and not its twin with LF (an XML parser reads a raw
// CR or CR LF as LF). A name no XML request can carry is not looked up: the
// file is handed on with an unknown modifier and one ERROR line.
TEST_F(FileEventsTest, EveryNameReachesTheHandlerAndTheLookupNamesItsFile) {
  const struct {
    std::string name;
    std::string modifier;  // the handler's, "" for unknown
  } cases[] = {
      {"cr\r.com", "u1"},
      {"crlf\r\n.com", "u2"},
      {"lf\n.com", "u3"},
      {"tab\t.com", "u4"},
      {"esc\x1b[31m.com", ""},
      {"latin\xe4.com", ""},
      {"del\x7f\xc2\x9b.com", "u7"},
  };
  // The twins a raw CR would turn the lookups into.
  for (const char* twin : {"cr\n.com", "crlf\n.com"}) {
    Make(twin, 3);
    m_nss->SetModifier(Vol(twin), "twin");
  }
  auto volume = nss::NssVolume::Create("VOL1", &m_conf);
  std::vector<std::string> calls;
  std::vector<std::string> errors;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const auto& c = cases[i];
    Make(c.name, 3);
    m_nss->SetModifier(Vol(c.name), "[u" + std::to_string(i + 1) + "]");
    m_nss->InjectEvent("VOL1", "<file><name>\\" + c.name +
                                   "</name><action>1</action><size>3</size></file>");
    calls.push_back(FileCall(Vol(c.name), 3, c.modifier));
    if (c.modifier.empty()) {
      errors.push_back(base::ForDisplay(
          "Can`t get the modifier of [" + Vol(c.name) +
          "]: its name cannot travel in an NSS request; the file is checked without it"));
    }
  }
  m_nss->ClearRequests();
  test_support::FileCalls handled;
  volume->ProcessEvents(handled.Handler());
  EXPECT_EQ(calls, handled.Calls());
  EXPECT_EQ(errors, test_support::PolicyLogMessages(m_log, "ERROR"));
  int lookups = 0;
  for (const auto& request : m_nss->Requests()) {
    lookups += request.where == "files.cmd";
  }
  EXPECT_EQ(5, lookups);
}

TEST(ParseModifierNameTest, KeepsTheShortName) {
  const struct {
    const char* text;
    const char* name;
  } cases[] = {
      {".CN=jsmith.OU=staff.O=corp", "jsmith"},
      {".CN=admin", "admin"},
      {".CN=", ""},
      {".CN=.O=corp", ""},
      {"[Supervisor]", "Supervisor"},
      {"[[x]]", "x"},
      {"][a[b]][", "a[b"},
      {"[]", ""},
      {".cn=admin.O=corp", ".cn=admin.O=corp"},
      {"CN=admin", "CN=admin"},
      {"jsmith", "jsmith"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.name, nss::ParseModifierName(c.text)) << c.text;
  }
}

}  // namespace
}  // namespace quvex
