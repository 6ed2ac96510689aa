// The management-file exchange, the reply walk and the attribute requests,
// against the stand-in NSS mounted with FUSE.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include "base/qx_descriptor.h"
#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "nss/policy/nss_attributes.h"
#include "nss/policy/vfs_exchange.h"
#include "nss/policy/vfs_requests.h"
#include "policy/support/nss_standin.h"

namespace quvex {
namespace nss {
namespace {

using test_support::LoggedRequest;
using test_support::NssStandinTest;
using test_support::ScopedEnv;

// What a call did: "true", "false", or the exception's kind and text.
template <typename Call>
std::string Outcome(Call call) {
  // A bool result becomes "true" or "false"; an exception of a kind not listed here is not caught
  // and escapes Outcome.
  try {
    return call() ? "true" : "false";
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::domain_error& e) {
    return std::string("domain_error: ") + e.what();
  } catch (const boost::bad_lexical_cast&) {
    return "bad_lexical_cast";
  } catch (const boost::system::system_error& e) {
    return std::string("system_error: ") + e.what();
  } catch (const rapidxml::parse_error& e) {
    return std::string("parse_error: ") + e.what();
  }
}

class VfsExchangeTest : public NssStandinTest {
 protected:
  std::string Vol(const std::string& name) const {
    return m_nss->VolumePath("VOL1") + "/" + name;
  }
  void Touch(const std::string& path) { std::ofstream(path) << "x"; }
  std::string HasReadOnly(const std::string& path) {
    return Outcome([&] {
      // One stream, open for both reading and writing in binary, is handed to HasAttribute for the
      // whole exchange.
      std::fstream stream(m_nss->FilesCmd(), std::ios::in | std::ios::out | std::ios::binary);
      return HasAttribute(path, stream, kReadOnly);
    });
  }
};

TEST_F(VfsExchangeTest, ReadsAndChecksEveryReplyShape) {
  const std::string file = Vol("a.txt");
  Touch(file);
  const std::string ok = "<result value=\"0\"/>";
  // Builds a fileReply from the top-level result, the getFileInfo result and the children of
  // attributes; each case alters or removes one part.
  const auto reply = [](const std::string& top, const std::string& info,
                        const std::string& attributes) {
    return "<fileReply>" + top + "<fileInfo><getFileInfo>" + info +
           "<standardInfo><attributes>" + attributes +
           "</attributes></standardInfo></getFileInfo></fileInfo></fileReply>";
  };
  const std::string missing = "domain_error: Can`t find ";
  const std::string node = " node in VFS xml answer";
  struct Case {
    std::string raw;
    // True when a NUL byte follows the reply; without it the reply ends at end of file, which
    // parses just as well unless nothing at all came.
    bool zero_byte;
    std::string outcome;
  };
  // Element names match by case: <ReadOnly/> is not found, while <readOnly> counts whatever its
  // attributes or text. A result value must be a plain integer, so a leading space, a hex prefix
  // or an empty value fails the cast.
  const Case cases[] = {
      {reply(ok, ok, "<readOnly/>"), true, "true"},
      {reply(ok, ok, "<readOnly enabled=\"no\">no</readOnly>"), true, "true"},
      {reply(ok, ok, "<deleteInhibit/><ReadOnly/>"), true, "false"},
      {reply("<result code=\"0\" value=\"7\"/>", ok, "<readOnly/>"), true, "true"},
      {reply("<result value=\"-2\"><description>D &lt;x&gt;</description></result>", ok, ""),
       true, "invalid_argument: XML VFS response not successfully (-2): D <x>"},
      {reply(ok, "<result value=\"5\"><description>busy</description></result>", ""), true,
       "invalid_argument: XML VFS response not successfully (5): busy"},
      {reply("<result value=\" 0\"/>", ok, ""), true, "bad_lexical_cast"},
      {reply("<result value=\"0x0\"/>", ok, ""), true, "bad_lexical_cast"},
      {reply("<result value=\"\"/>", ok, ""), true, "bad_lexical_cast"},
      {reply("<result value=\"-2\"/>", ok, ""), true, missing + "description" + node},
      {reply("<result/>", ok, ""), true,
       "domain_error: Can`t find any attribute of node result in VFS xml answer"},
      {reply("", ok, ""), true, missing + "result" + node},
      {reply(ok, "", ""), true, missing + "result" + node},
      {"<FileReply/>", true, missing + "fileReply" + node},
      {"<fileReply>" + ok + "</fileReply>", true, missing + "fileInfo" + node},
      {"<fileReply>" + ok + "<fileInfo/></fileReply>", true, missing + "getFileInfo" + node},
      {"<fileReply>" + ok + "<fileInfo><getFileInfo>" + ok + "</getFileInfo></fileInfo></fileReply>",
       true, missing + "standardInfo" + node},
      {reply(ok, ok, "<readOnly/>"), false, "true"},  // ends at the end of the file
      {"", true, missing + "fileReply" + node},       // only the zero byte
      {"", false, "domain_error: error in read response from VFS: empty reply"},
      {"<fileReply><result", true, "parse_error: expected >"},
  };
  for (const Case& c : cases) {
    // The raw reply applies to the next getFileInfo request only, as the two checks after the loop
    // show.
    m_nss->ReplyNext("files.cmd:getFileInfo", c.raw, c.zero_byte);
    EXPECT_EQ(c.outcome, HasReadOnly(file)) << c.raw;
  }
  // Without rules, the stand-in itself answers.
  EXPECT_EQ("false", HasReadOnly(file));
  // For an absent file the server answers -2 with a description naming the path.
  EXPECT_EQ("invalid_argument: XML VFS response not successfully (-2): no such file: " +
                Vol("absent"),
            HasReadOnly(Vol("absent")));
}

TEST_F(VfsExchangeTest, ARefusedWriteOrReadIsReportedAsSuch) {
  const std::string file = Vol("a.txt");
  Touch(file);
  // A refused write is reported as a domain_error, while a refused read comes as a system_error
  // carrying the errno text.
  m_nss->RefuseWrite("files.cmd:getFileInfo", EIO);
  EXPECT_EQ("domain_error: error with VFS communication: Input/output error", HasReadOnly(file));
  m_nss->RefuseRead("files.cmd:getFileInfo", EIO);
  EXPECT_EQ("system_error: error in read response from VFS: Input/output error",
            HasReadOnly(file));
  // Carried out, but not a byte of the reply came: no error number to tell.
  m_nss->LoseReplyNext("files.cmd:getFileInfo", "empty");
  EXPECT_EQ("domain_error: error in read response from VFS: empty reply", HasReadOnly(file));
  // The lost reply applied once: the next exchange succeeds again.
  EXPECT_EQ("false", HasReadOnly(file));
}

// Every attribute, from each state to each state; the other attributes are
// set and must stay set.
TEST_F(VfsExchangeTest, SetAttrChangesOnlyWhatDiffers) {
  const std::string file = Vol("t.txt");
  Touch(file);
  const NssAttribute attributes[] = {kReadOnly, kDeleteInhibit, kCopyInhibit};
  for (NssAttribute attribute : attributes) {
    std::string others;
    for (NssAttribute other : attributes) {
      if (other != attribute) others += std::string(others.empty() ? "" : " ") + AttributeName(other);
    }
    for (bool before : {false, true}) {
      for (bool on : {false, true}) {
        SCOPED_TRACE(std::string(AttributeName(attribute)) + " " + std::to_string(before) +
                     "->" + std::to_string(on));
        // Sets the other two attributes, plus the one under test when before is true.
        m_nss->SetAttributes(file, others + (before ? std::string(" ") + AttributeName(attribute) : ""));
        // Clearing the request log here leaves only the requests SetAttr sends.
        m_nss->ClearRequests();
        // SetAttr returns the state it found before any change.
        EXPECT_EQ(before, SetAttr(file, attribute, on, [] {}));
        std::string expected;
        for (NssAttribute any : attributes) {
          if (any == attribute ? on : true) {
            expected += std::string(expected.empty() ? "" : " ") + AttributeName(any);
          }
        }
        EXPECT_EQ(expected, m_nss->Attributes(file));
        std::vector<std::string> sent;
        for (const LoggedRequest& request : m_nss->Requests()) {
          EXPECT_EQ("files.cmd", request.where);
          sent.push_back(request.text);
        }
        // Expected: one read of the standard info, then a set request only when before differs
        // from on; for example true to true sends just the read.
        std::vector<std::string> wanted = {GetStandardInfoRequest(file)};
        if (before != on) wanted.push_back(SetAttributeRequest(file, attribute, on));
        EXPECT_EQ(wanted, sent);
      }
    }
  }
}

TEST_F(VfsExchangeTest, SetAttrReportsAFailedChange) {
  const std::string file = Vol("t.txt");
  Touch(file);
  // The file keeps no deleteInhibit after the failed set, and the error carries the code and
  // description from the reply.
  m_nss->FailNext("files.cmd:setFileInfo", -5, "refused");
  EXPECT_EQ("invalid_argument: XML VFS response not successfully (-5): refused",
            Outcome([&] { return SetAttr(file, kDeleteInhibit, true, [] {}); }));
  EXPECT_EQ("", m_nss->Attributes(file));
}

// A name chosen by a user reaches NSS as exactly that name: the request
// stays well-formed and no other file is touched.
TEST_F(VfsExchangeTest, HostileNamesReachTheStandinExactly) {
  // The last name contains a slash, making it a file inside the directory "x<", which must exist
  // before Touch can create it.
  ASSERT_EQ(0, ::mkdir(Vol("x<").c_str(), 0755));
  const std::string victim = Vol("x");  // what the unescaped first fileName names
  Touch(victim);
  const std::string names[] = {
      "q\"uote\".txt", "lt<.txt", "amp&amp;.txt", "gt>.txt", "apos'.txt", "new\nline.txt",
      "x</fileName><fileName>victim.txt",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = Vol(name);
    Touch(path);
    m_nss->ClearRequests();
    // Each file starts without deleteInhibit, so SetAttr reports false and then sets it.
    EXPECT_FALSE(SetAttr(path, kDeleteInhibit, true, [] {}));
    EXPECT_EQ("deleteInhibit", m_nss->Attributes(path));
    EXPECT_EQ("", m_nss->Attributes(victim));
    const std::vector<LoggedRequest> requests = m_nss->Requests();
    // Exactly the info read and one set request, the latter identical to the request built for the
    // same path.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(SetAttributeRequest(path, kDeleteInhibit, true), requests[1].text);
    EXPECT_EQ("true", Outcome([&] {
      std::fstream stream(m_nss->FilesCmd(), std::ios::in | std::ios::out | std::ios::binary);
      return HasAttribute(path, stream, kDeleteInhibit);
    }));
  }
}

TEST_F(VfsExchangeTest, SetAttrOpensFilesCmdInTheManagementDirectory) {
  struct Case {
    const char* manage;  // null: unset
    std::string outcome;
  };
  // An empty QX_NSS_MANAGE puts files.cmd at the root; when it is unset, the /_admin/Manage_NSS
  // directory is used.
  const Case cases[] = {
      {"", "domain_error: can`t open file /files.cmd: No such file or directory"},
      {nullptr, "domain_error: can`t open file /_admin/Manage_NSS/files.cmd: "
                "No such file or directory"},
  };
  for (const Case& c : cases) {
    // A null value means the variable is unset for this case.
    ScopedEnv manage("QX_NSS_MANAGE", c.manage);
    EXPECT_EQ(c.outcome, Outcome([&] { return SetAttr(Vol("a"), kReadOnly, true, [] {}); }));
  }
}

TEST_F(VfsExchangeTest, LogsBothDirectionsOnVfsLogAtDebug) {
  const std::string file = Vol("a.txt");
  Touch(file);
  // The VFS log level is saved here and put back at the end of the test.
  const int level = GetVfsLog().GetLevel();
  test_support::SyslogCapture log;
  GetVfsLog().SetLevel(base::kLogDebug);
  m_nss->ReplyNext("files.cmd:getFileInfo", "<fileReply/>");
  HasReadOnly(file);
  // Requests are logged with "<--" and replies with "-->".
  EXPECT_TRUE(log.HasLineEndingWith(" DEBUG <-- " + GetStandardInfoRequest(file)));
  EXPECT_TRUE(log.HasLineEndingWith(" DEBUG --> <fileReply/>"));
  log.Clear();
  // At info level the exchange writes no line at all.
  GetVfsLog().SetLevel(base::kLogInfo);
  HasReadOnly(file);
  EXPECT_TRUE(log.Lines().empty());
  GetVfsLog().SetLevel(level);
}

TEST_F(VfsExchangeTest, ReadsAndWritesTheMetadataAttribute) {
  const std::string with = Vol("with.txt");
  const std::string without = Vol("without.txt");
  Touch(with);
  Touch(without);
  // Eleven bytes with embedded NULs and a 0xff byte, so the length cannot come from a C string.
  const std::string metadata("\0meta\0data\xff", 11);
  {
    base::Descriptor fd(::open(with.c_str(), O_RDONLY));
    ASSERT_TRUE(WriteNssMetadata(fd.Get(), metadata));
    EXPECT_EQ(metadata, ReadNssMetadata(fd.Get(), with));
  }
  test_support::SyslogCapture log;
  EXPECT_EQ(metadata, ReadNssMetadata(with));
  // A file without the attribute reads as an empty string and logs an ERROR naming that file.
  EXPECT_EQ("", ReadNssMetadata(without));
  EXPECT_TRUE(log.HasLineEndingWith(
      " ERROR can`t get size of netware.metadata attribute in file " + without +
      ": No data available"));
  log.Clear();
  base::Descriptor fd(::open(with.c_str(), O_RDONLY));
  // Writing an empty value succeeds; reading it back gives an empty string with no ERROR logged,
  // unlike the file that lacks the attribute.
  ASSERT_TRUE(WriteNssMetadata(fd.Get(), ""));
  EXPECT_EQ("", ReadNssMetadata(with));
  for (const test_support::SyslogLine& line : log.Lines()) {
    EXPECT_EQ(std::string::npos, line.text.find(" ERROR ")) << line.text;
  }
  // An invalid descriptor makes the write return false with errno set to EBADF.
  EXPECT_FALSE(WriteNssMetadata(-1, metadata));
  EXPECT_EQ(EBADF, errno);
}

}  // namespace
}  // namespace nss
}  // namespace quvex
