// The scan protocol against the stand-in scanner, over real UNIX-domain and TCP
// connections and client sessions.
#include "ipc/protocols/scan_proto.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_descriptor.h"
#include "base/qx_exception.h"
#include "base/qx_time.h"
#include "ipc/sessions/qx_client_session.h"
#include "protocols/support/connections.h"
#include "protocols/support/scan_test_support.h"
#include "protocols/support/standin_process.h"

namespace quvex {
namespace ipc {
namespace {

using base::QxDeadline;
using base::QxTimeout;
using test_support::BigEndian32;
using test_support::HasLine;
using test_support::kSystemScanOptions;
using test_support::LengthPrefixed;
using test_support::LinesContaining;
using test_support::OpenSession;
using test_support::ReadFile;
using test_support::StandinProcess;
using test_support::SyslogCapture;
using test_support::TestScanConf;
using test_support::WriteFile;

// Scripted replies of the stand-in, chosen by a marker in the scanned contents.
const std::vector<std::string> kRules = {
    "@ALLPARTS@ code=0x120 virus=V1\\r\\n virus=V2\\0\\0 short=Name,With,Comma,K\\r\\n "
    "short=Other,S report=line\\s1\\x01\\r\\n report=line2 ext=0x20:1 ext=0x100:2 cured=ab\\0cd",
    "@REPORT6@ report=aaaaaa report=bbbbbb report=cccccc",
    "@NEGVIRUSES@ virus_count=-1",
    "@NEGSHORT@ short_count=-1",
    "@NEGREPORT@ report_count=-1",
    "@NEGEXTCOUNT@ ext_count=-1",
    "@NEGEXTNUMBER@ ext=0x20:-1",
    "@NOCOMMA@ short=Bad",
    "@ONEBYTE@ short=X",
    "@LOWERCASE@ short=Name,k",
    "@NEGCURED@ code=0x100 cured_length=-1",
    "@HUGECOUNT@ virus_count=2000000000 virus=a close=1",
    "@HUGESTRING@ raw=\\x00\\x10\\x00\\x00\\x00\\x00\\x00\\x01\\x7f\\xff\\xff\\xff",
    "@CURE@ code=0x100",
    "@STALL@ code=0x100 cured_length=1000000 cured=only-a-little",
    "@DELETE@ code=0x80000 delete=1",
    "@DELETEDKEEP@ code=0x80000",
    "@SHORTS@ code=0x20 short=,K short=a,b,H\\0 short=Name,M\\r\\n",
    "@CLEANPLUS@ code=0x100001",
    "@MANYVIRUSES@ virus_count=65537",
    "@MANYSHORT@ short_count=65537",
    "@MANYREPORT@ report_count=65537",
    "@MANYEXT@ ext_count=65537",
    "@HUGECURED@ code=0x100 cured_length=67108864",
};

StandinProcess::Config StandinConfig() {
  StandinProcess::Config config;
  config.rules = kRules;
  return config;
}

// Deadline of twenty seconds given to each exchange that is expected to finish; only the stalling
// test uses a one-second deadline instead, so that it ends quickly.
const QxTimeout kGenerous(20, QxTimeout::Seconds);

class ScanProtoTest : public ::testing::Test {
 protected:
  ScanProtoTest() : m_standin(StandinConfig()) {}

  // Opens the session for the chosen transport on first use and keeps it in the fixture, so
  // consecutive scans in one test share a connection; tests rely on this when they compare the
  // connection field of successive recorded requests.
  std::shared_ptr<QxClientSession>& Session(bool tcp) {
    std::shared_ptr<QxClientSession>& session = tcp ? m_tcp : m_unix;
    if (!session) session = OpenSession(tcp ? m_standin.TcpSpec() : m_standin.UnixSpec());
    return session;
  }

  // Runs the scan through a client session; exceptions pass.
  void Scan(ScanProto& proto, bool tcp) {
    // A false return from Execute fails the test, but as a fatal assertion inside a helper it only
    // returns from Scan, so the caller's following checks still run.
    ASSERT_TRUE(Session(tcp)->Execute(&proto, QxDeadline(kGenerous)));
  }

  std::string File(const std::string& name, const std::string& contents) {
    const std::string path = m_standin.Dir() / name;
    WriteFile(path, contents);
    return path;
  }

  StandinProcess m_standin;
  std::shared_ptr<QxClientSession> m_unix;
  std::shared_ptr<QxClientSession> m_tcp;
};

TEST(ScanProtoLocal, FlagWordFollowsOptionsAndConf) {
  struct Case {
    const char* name;
    int options;
    bool heuristic, cure, bit26;
    uint32_t flags;
  };
  const std::vector<Case> cases = {
      {"first scan of a file", 30, true, false, false, 0x8040000Fu},
      {"cure scan", 30, true, true, false, 0x8040004Fu},
      {"bit 26", 30, true, true, true, 0x8440004Fu},
      {"nothing asked", 0, false, false, false, 0x80000000u},
      {"restore-deleted adds no request bit", 1, false, false, false, 0x80000000u},
      {"viruses and report only", 6, false, false, false, 0x80000003u},
  };
  for (const Case& c : cases) {
    TestScanConf conf;
    conf.heuristic = c.heuristic;
    conf.cure = c.cure;
    conf.bit26 = c.bit26;
    ScanProto proto(&conf, c.options);
    // A freshly built protocol already reports protocol id 0 and IsDone, before any request or
    // reply.
    EXPECT_EQ(c.flags, proto.GetFlags()) << c.name;
    EXPECT_EQ(0, proto.GetProtocolId());
    EXPECT_TRUE(proto.IsDone());
  }
}

// Every call in the table must throw std::invalid_argument with exactly its message; a call that
// returns adds a failure, and any other exception type leaves the loop and fails the whole test.
TEST(ScanProtoLocal, ArgumentsAndPreconditionsAreChecked) {
  TestScanConf conf;
  ScanProto proto(&conf, kSystemScanOptions);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { ScanProto p(nullptr, 30); }, "ScanProto::ScanProto: conf argument is zero!"},
      {[&] { proto.SetFilename(nullptr); }, "ScanProto::SetFilename: invalid data argument"},
      {[&] { proto.SetBody(nullptr, 3); }, "ScanProto::SetBody: invalid data argument"},
      {[&] { proto.SetBody("abc", -1); }, "ScanProto::SetBody: invalid size argument"},
      {[&] {
         // BuildRequest is reached with a unit from the base class's NewPDU, and because neither
         // SetFilename nor SetBody was called on proto it throws the precondition message.
         QxQdpClientProtocol& base = proto;
         auto unit = base.NewPDU();
         proto.BuildRequest(unit.get());
       },
       "ScanProto: SetFilename/SetData was not called before Execute protocol"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(c.message, error.what());
    }
  }
  // No scan has run, so there is no cured body and the getter throws std::domain_error instead of
  // returning an empty string.
  try {
    proto.GetCuredBody();
    FAIL();
  } catch (const std::domain_error& error) {
    EXPECT_STREQ("ScanProto::GetCuredBody: invalid call preconditions", error.what());
  }
  // Zero is a valid size, unlike the -1 refused above; the result code stays 0 because no reply
  // has been read.
  proto.SetBody("", 0);  // a body of 0 bytes is valid
  EXPECT_EQ(0, proto.GetResultCode());
}

// At most one of each character is trimmed, in the fixed order NUL, LF, CR, each only if it is now
// the last byte. Example: "a\r\n\n" loses one LF, then the last byte is LF not CR, leaving
// "a\r\n"; "a\n\r" loses no NUL or LF but one CR, leaving "a\n".
TEST(ScanProtoLocal, TrimDaemonStringRemovesOneNulThenOneLfThenOneCr) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\r\n", "a"},
      {std::string("a\r\n\0", 4), "a"},
      {"a\n\r", "a\n"},
      {std::string("a\0\0", 3), std::string("a\0", 2)},
      {"a\r\n\n", "a\r\n"},
      {"a\r", "a"},
      {"a\n", "a"},
      {std::string("\0", 1), ""},
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    std::string text = c.first;
    ScanProto::TrimDaemonString(text);
    EXPECT_EQ(c.second, text);
  }
}

// Every request starts with three 32-bit big-endian words (1, the flag word, 0), followed by a
// length-prefixed name and length-prefixed contents. A file over UNIX goes by name with a contents
// length of 0, a file over TCP carries both, and a memory body has an empty name. The cases
// alternate transports on the fixture's two shared sessions.
TEST_F(ScanProtoTest, RequestBytesMatchTheWireLayout) {
  const std::string contents = "hello, scanner";
  const std::string path = File("clean.txt", contents);
  struct Case {
    const char* name;
    bool tcp;
    bool file;
    std::string body;
    bool cure;
    bool nameOnly;
    std::string objectBytes;  // fields 4 and 5
  };
  const std::vector<Case> cases = {
      {"file over UNIX", false, true, "", false, true, LengthPrefixed(path) + BigEndian32(0)},
      {"file over UNIX with cure", false, true, "", true, true, LengthPrefixed(path) + BigEndian32(0)},
      {"file over TCP", true, true, "", false, false, LengthPrefixed(path) + LengthPrefixed(contents)},
      {"file over TCP with cure", true, true, "", true, false, LengthPrefixed(path) + LengthPrefixed(contents)},
      {"empty body over TCP", true, false, "", false, false, BigEndian32(0) + BigEndian32(0)},
      {"empty body over UNIX with cure", false, false, "", true, false, BigEndian32(0) + BigEndian32(0)},
      {"body over UNIX", false, false, std::string("b\0dy", 4), false, false,
       BigEndian32(0) + LengthPrefixed(std::string("b\0dy", 4))},
      {"body over TCP with cure", true, false, "xyz", true, false, BigEndian32(0) + LengthPrefixed("xyz")},
  };
  for (const Case& c : cases) {
    TestScanConf conf;
    conf.cure = c.cure;
    ScanProto proto(&conf, kSystemScanOptions);
    if (c.file) {
      proto.SetFilename(path.c_str());
    } else {
      proto.SetBody(c.body.data(), static_cast<int>(c.body.size()));
    }
    Scan(proto, c.tcp);
    EXPECT_TRUE(proto.IsClean()) << c.name;
    EXPECT_EQ(c.nameOnly, proto.IsNameOnly()) << c.name;
    const auto requests = m_standin.Requests();
    ASSERT_FALSE(requests.empty());
    // With kSystemScanOptions and the default TestScanConf the flag word is 0x8040000F, and cure
    // adds 0x40, matching the local flag table.
    const std::string expected = BigEndian32(1) + BigEndian32(c.cure ? 0x8040004Fu : 0x8040000Fu) +
                                 BigEndian32(0) + c.objectBytes;
    EXPECT_EQ(expected, requests.back().bytes) << c.name;
  }
  // Eight cases and exactly eight recorded requests, so no scan sends a second request or any
  // extra exchange.
  EXPECT_EQ(8u, m_standin.Requests().size()) << "one request per scan, nothing else";
}

// The ALLPARTS rule answers with code 0x120 and every optional part. Trimming turns "V1\r\n" into
// "V1" and "V2\0\0" into "V2\0"; short entries split at the last comma, so "Name,With,Comma,K"
// keeps its inner commas; the cured body keeps its inner NUL at all 5 bytes.
TEST_F(ScanProtoTest, ReplyWithEveryPartAndACuredBodyHoldingNul) {
  const std::string body = "data @ALLPARTS@ data";
  TestScanConf conf;
  conf.cure = true;
  ScanProto proto(&conf, kSystemScanOptions);
  proto.SetBody(body.data(), static_cast<int>(body.size()));
  Scan(proto, true);

  EXPECT_EQ(0x120, proto.GetResultCode());
  EXPECT_FALSE(proto.IsClean());
  EXPECT_EQ((std::vector<std::string>{"V1", std::string("V2\0", 3)}), proto.GetViruses())
      << "one NUL, then one LF, then one CR are trimmed";
  ASSERT_EQ(2u, proto.GetShortViruses().size());
  EXPECT_EQ("Name,With,Comma", proto.GetShortViruses()[0].first);
  EXPECT_EQ(mobex::kSS_Infected, proto.GetShortViruses()[0].second);
  EXPECT_EQ("Other", proto.GetShortViruses()[1].first);
  EXPECT_EQ(mobex::kSS_Suspicious, proto.GetShortViruses()[1].second);
  ASSERT_EQ(2u, proto.GetInfections().size());
  EXPECT_EQ("Name,With,Comma", proto.GetInfections()[0].name);
  EXPECT_EQ(mobex::kIT_Virus, proto.GetInfections()[0].kind);
  EXPECT_EQ(0x8, proto.GetInfections()[0].treatment);  // the cured bit's flag
  EXPECT_EQ(mobex::kIT_Suspicious, proto.GetInfections()[1].kind);
  // The rule's \s becomes a space in the report line, the trailing CR LF is trimmed and the
  // control byte 0x01 stays in the data.
  EXPECT_EQ((std::vector<std::string>{"line 1\x01", "line2"}), proto.GetReport());
  EXPECT_EQ((ScanProto::ExtCodes{{0x20, 1}, {0x100, 2}}), proto.GetExtCodes());
  EXPECT_TRUE(proto.GetWasCured());
  EXPECT_EQ(std::string("ab\0cd", 5), proto.GetCuredBody());

  // The connection is still in step: the next scan on it is read correctly.
  ScanProto next(&conf, kSystemScanOptions);
  next.SetBody("clean", 5);
  Scan(next, true);
  EXPECT_TRUE(next.IsClean());
}

// Only the parts whose option bits were set are read into the results, yet the result code and the
// cured body are read in every case, including options of 0.
TEST_F(ScanProtoTest, OnlyTheAskedPartsAreRead) {
  const std::string body = "@ALLPARTS@";
  struct Case {
    int options;
    size_t viruses, shorts, report, ext;
  };
  for (const Case& c : std::vector<Case>{{kScanOptViruses, 2, 0, 0, 0},
                                         {kScanOptShortViruses | kScanOptExtCodes, 0, 2, 0, 2},
                                         {kScanOptReport, 0, 0, 2, 0},
                                         {0, 0, 0, 0, 0}}) {
    TestScanConf conf;
    ScanProto proto(&conf, c.options);
    proto.SetBody(body.data(), static_cast<int>(body.size()));
    Scan(proto, false);
    EXPECT_EQ(0x120, proto.GetResultCode());
    EXPECT_EQ(c.viruses, proto.GetViruses().size()) << c.options;
    EXPECT_EQ(c.shorts, proto.GetShortViruses().size()) << c.options;
    EXPECT_EQ(c.report, proto.GetReport().size()) << c.options;
    EXPECT_EQ(c.ext, proto.GetExtCodes().size()) << c.options;
    EXPECT_EQ(std::string("ab\0cd", 5), proto.GetCuredBody());
  }
}

// The SHORTS rule carries code 0x20 with three entries: ",K" leaves an empty name, "a,b,H\0" loses
// its NUL and splits at the last comma, and "Name,M\r\n" loses CR LF before splitting; the letter
// after the comma picks both the stat name and the infection type.
TEST_F(ScanProtoTest, ShortVirusEntriesSplitAtTheirLastComma) {
  const std::string body = "@SHORTS@";
  TestScanConf conf;
  ScanProto proto(&conf, kSystemScanOptions);
  proto.SetBody(body.data(), static_cast<int>(body.size()));
  Scan(proto, false);
  struct Row {
    std::string name;
    mobex::QxScanStatName stat;
    mobex::QxInfectionType kind;
  };
  const std::vector<Row> expected = {
      {"", mobex::kSS_Infected, mobex::kIT_Virus},           // ",K": an empty name
      {"a,b", mobex::kSS_Hacktools, mobex::kIT_Hacktool},    // commas stay in the name
      {"Name", mobex::kSS_Modification, mobex::kIT_Modification},  // CR LF trimmed
  };
  ASSERT_EQ(expected.size(), proto.GetShortViruses().size());
  ASSERT_EQ(expected.size(), proto.GetInfections().size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].name, proto.GetShortViruses()[i].first) << i;
    EXPECT_EQ(expected[i].stat, proto.GetShortViruses()[i].second) << i;
    EXPECT_EQ(expected[i].name, proto.GetInfections()[i].name) << i;
    EXPECT_EQ(expected[i].kind, proto.GetInfections()[i].kind) << i;
    EXPECT_EQ(0, proto.GetInfections()[i].treatment) << "0x20 has no treatment flag";
  }
}

// 0x100001 holds the clean bit 0x100000 plus another bit, and IsClean asks for 0x100000 exactly,
// so this reply counts as not clean.
TEST_F(ScanProtoTest, OnlyTheCleanCodeAloneIsClean) {
  const std::string body = "@CLEANPLUS@";
  TestScanConf conf;
  ScanProto proto(&conf, kSystemScanOptions);
  proto.SetBody(body.data(), static_cast<int>(body.size()));
  Scan(proto, false);
  EXPECT_EQ(0x100001, proto.GetResultCode());
  EXPECT_FALSE(proto.IsClean());
}

// Each report line is 6 bytes. With limit 10 the first line brings the total to 6, the second to
// 12, which is kept though it crosses 10, and the rest is skipped with one log line; with 12 the
// total reaches 12 after two lines and the third is skipped; 0 keeps all three and logs nothing.
TEST_F(ScanProtoTest, ReportLimitKeepsTheLineThatCrossesIt) {
  const std::string body = "@REPORT6@";
  for (const int64_t limit : {int64_t{10}, int64_t{0}, int64_t{12}}) {
    SyslogCapture log;
    TestScanConf conf;
    conf.reportLimit = limit;
    ScanProto proto(&conf, kSystemScanOptions);
    proto.SetBody(body.data(), static_cast<int>(body.size()));
    Scan(proto, false);
    const auto skipped =
        LinesContaining(log, "ScanProto::ParseResponse: skip remained daemon report, because ReportMaxSize=");
    if (limit == 0) {
      EXPECT_EQ(3u, proto.GetReport().size());
      EXPECT_TRUE(skipped.empty());
    } else {
      EXPECT_EQ((std::vector<std::string>{"aaaaaa", "bbbbbb"}), proto.GetReport()) << limit;
      ASSERT_EQ(1u, skipped.size());
      EXPECT_NE(std::string::npos, skipped[0].find("ReportMaxSize=" + std::to_string(limit)));
    }
    // Skipping report lines does not change the result, so the reply still counts as clean.
    EXPECT_TRUE(proto.IsClean());
  }
}

TEST_F(ScanProtoTest, MalformedRepliesFailWithTheirTextAndTheNextScanSucceeds) {
  struct Case {
    const char* marker;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"@NEGVIRUSES@", "ScanProto::ParseResponse: invalid number of viruses"},
      {"@NEGSHORT@", "ScanProto::ParseResponse: invalid number of viruses"},
      {"@NEGREPORT@", "ScanProto::ParseResponse: invalid number of report lines"},
      {"@NEGEXTCOUNT@", "ScanProto::ParseResponse: invalid number of ext codes"},
      {"@NEGEXTNUMBER@", "ScanProto::ParseResponse: invalid ext code"},
      {"@NOCOMMA@", "ScanProto::ParseResponse: invalid short viruses format: Bad"},
      {"@ONEBYTE@", "ScanProto::ParseResponse: invalid short viruses format: X"},
      {"@LOWERCASE@", "unknown char code in QUVEXD_RETURN_SHORT_VIRUSES: k"},
      {"@NEGCURED@", "ScanProto::ParseResponse: invalid cured body length"},
      {"@HUGESTRING@", "QdpUnit::GetString: invalid string length 2147483647"},
      {"@HUGECOUNT@", "ScanProto::ParseResponse: invalid number of viruses (2000000000 is more than 65536)"},
      {"@MANYVIRUSES@", "ScanProto::ParseResponse: invalid number of viruses (65537 is more than 65536)"},
      {"@MANYSHORT@", "ScanProto::ParseResponse: invalid number of viruses (65537 is more than 65536)"},
      {"@MANYREPORT@", "ScanProto::ParseResponse: invalid number of report lines (65537 is more than 65536)"},
      {"@MANYEXT@", "ScanProto::ParseResponse: invalid number of ext codes (65537 is more than 65536)"},
      // 64 MiB beyond the 11 bytes sent: refused on its length, unread.
      {"@HUGECURED@", "ScanProto::ParseResponse: more than 67108875 bytes from the peer"},
  };
  for (const Case& c : cases) {
    const std::string body = c.marker;
    TestScanConf conf;
    ScanProto bad(&conf, kSystemScanOptions);
    bad.SetBody(body.data(), static_cast<int>(body.size()));
    try {
      Session(true)->Execute(&bad, QxDeadline(kGenerous));
      ADD_FAILURE() << c.marker << " was accepted";
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << c.marker << ": allocated what the peer announced";
    } catch (const std::exception& error) {
      if (!c.message.empty()) {
        EXPECT_EQ(c.message, error.what()) << c.marker;
      }
    }
    // Request count right after the failing scan; the bad request is the last one recorded, at
    // index bad_requests - 1.
    const std::size_t bad_requests = m_standin.Requests().size();
    ScanProto good(&conf, kSystemScanOptions);
    good.SetBody("clean", 5);
    Scan(good, true);
    EXPECT_TRUE(good.IsClean()) << "after " << c.marker;
    const auto requests = m_standin.Requests();
    ASSERT_EQ(bad_requests + 1, requests.size());
    // The good scan goes through the same Session(true) object, yet its request must arrive on
    // another connection than the bad one, so a connection whose reply failed is not read from
    // again.
    EXPECT_NE(requests[bad_requests - 1].connection, requests.back().connection)
        << "the connection of a failed reply is never reused (" << c.marker << ")";
  }
}

// A name with the size 0 is a name-only request: the scanner would judge
// whatever file has that path on its own host. An empty file therefore never
// goes by its contents; over a UNIX-domain socket, by name, it is scanned.
TEST_F(ScanProtoTest, AnEmptyFileIsNeverSentByItsContents) {
  // The file holds zero bytes, which on the wire would look like a name-only request.
  const std::string path = File("empty", "");
  TestScanConf conf;
  ScanProto over_tcp(&conf, kSystemScanOptions);
  over_tcp.SetFilename(path.c_str());
  try {
    Session(true)->Execute(&over_tcp, QxDeadline(kGenerous));
    ADD_FAILURE() << "an empty file was scanned by its contents";
  } catch (const base::QxException& error) {
    EXPECT_EQ("AddFile(" + path + "): an empty file cannot be sent by its contents", std::string(error.what()));
  }
  // Holds only because this is the test's first scan; the refusal happens before any byte is sent.
  EXPECT_TRUE(m_standin.Requests().empty()) << "a request reached the scanner";
  ScanProto by_name(&conf, kSystemScanOptions);
  by_name.SetFilename(path.c_str());
  Scan(by_name, false);
  EXPECT_TRUE(by_name.IsNameOnly());
  EXPECT_TRUE(by_name.IsClean());
}

// A file selected by its descriptor: the contents sent are that file's, up to
// the size given, whatever now stands at its name; a name-only request
// sends the name alone. A caller that asks for the contents gets them sent
// over a UNIX-domain socket too, and whatever the scan type.
TEST_F(ScanProtoTest, AnOpenFileIsSentFromItsDescriptor) {
  // The descriptor is opened with O_PATH before the rename, so it still refers to the first file.
  // Its size is given as 11, so exactly "the scanned" must travel, neither the rest of that file
  // nor the new file now at the name. Over a UNIX-domain socket the Auto type sends only the name
  // unless SetFileContents asks for the contents.
  const std::string path = File("opened", "the scanned bytes");
  base::Descriptor opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(opened.IsValid());
  // The name now leads to another file, which also grew meanwhile.
  ASSERT_EQ(0, ::rename(path.c_str(), (path + ".old").c_str()));
  WriteFile(path, "another file at the same name");
  const struct {
    const char* what;
    bool tcp;
    ipc::ScanType type;
    bool contents_asked;
    bool contents_sent;
  } cases[] = {
      {"Auto over TCP", true, ipc::Auto, false, true},
      {"Auto over a UNIX-domain socket", false, ipc::Auto, false, false},
      {"Auto over a UNIX-domain socket, contents asked", false, ipc::Auto, true, true},
      {"Local, contents asked", false, ipc::Local, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestScanConf conf;
    conf.type = c.type;
    const std::size_t before = m_standin.Requests().size();
    ScanProto proto(&conf, kSystemScanOptions);
    if (c.contents_asked) {
      // SetFileContents asks for the contents, while SetFile below lets the scan type and
      // transport choose.
      proto.SetFileContents(path.c_str(), opened.Get(), 11);
    } else {
      proto.SetFile(path.c_str(), opened.Get(), 11);
    }
    Scan(proto, c.tcp);
    EXPECT_EQ(!c.contents_sent, proto.IsNameOnly());
    const auto requests = m_standin.Requests();
    ASSERT_EQ(before + 1, requests.size());
    const std::string& sent = requests.back().bytes;
    EXPECT_EQ(c.contents_sent, sent.find("the scanned") != std::string::npos) << sent;
    EXPECT_EQ(std::string::npos, sent.find("the scanned bytes"));
    EXPECT_EQ(std::string::npos, sent.find("another file"));
  }
}

// quvexd opens a file sent by name in one call, which the kernel refuses for
// a path of PATH_MAX bytes or more: such a file, selected by its descriptor,
// goes by its contents over a UNIX-domain socket too; one byte shorter, by
// its name alone.
TEST_F(ScanProtoTest, ANameTooLongToOpenInOneCallTravelsWithTheContents) {
  // The name is built by repeating "/directory" and cut to the exact length; it is never opened,
  // since the contents come from the descriptor with a size of 12, the whole "the contents". At
  // PATH_MAX - 1 the request goes by name with a contents length of 0, and at PATH_MAX it carries
  // the contents.
  const std::string path = File("deep", "the contents");
  const base::Descriptor opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(opened.IsValid());
  TestScanConf conf;
  for (const size_t length : {static_cast<size_t>(PATH_MAX) - 1, static_cast<size_t>(PATH_MAX)}) {
    SCOPED_TRACE(length);
    std::string name;
    while (name.size() < length) name += "/directory";
    name.resize(length);
    ScanProto proto(&conf, kSystemScanOptions);
    proto.SetFile(name.c_str(), opened.Get(), 12);
    Scan(proto, false);
    const bool by_name = length < PATH_MAX;
    EXPECT_EQ(by_name, proto.IsNameOnly());
    // substr(12) skips the three leading 32-bit words, leaving the name and contents fields.
    EXPECT_EQ(LengthPrefixed(name) + (by_name ? BigEndian32(0) : LengthPrefixed("the contents")),
              m_standin.Requests().back().bytes.substr(12));
  }
}

// The one-second deadline covers the whole exchange, so a reply that stops arriving midway throws
// base::QxTimedOut well within the ten-second bound checked below, and the partial cured body is
// not reported as cured.
TEST_F(ScanProtoTest, AReplyThatStallsEndsAtTheExchangeDeadline) {
  // The peer announces a million bytes of cured body, sends a few and waits.
  const std::string body = "@STALL@";
  TestScanConf conf;
  ScanProto proto(&conf, kSystemScanOptions);
  proto.SetBody(body.data(), static_cast<int>(body.size()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Session(true)->Execute(&proto, QxDeadline(QxTimeout(1, QxTimeout::Seconds))),
               base::QxTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(proto.GetWasCured());
}

TEST_F(ScanProtoTest, CureOverTcpReturnsTheBodyAndANameOnlyRequestReadsNone) {
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  const std::string path = File("eicar.com", "before " + eicar + " after");
  TestScanConf conf;
  conf.cure = true;

  ScanProto over_tcp(&conf, kSystemScanOptions);
  over_tcp.SetFilename(path.c_str());
  Scan(over_tcp, true);
  EXPECT_EQ(0x120, over_tcp.GetResultCode());
  EXPECT_EQ((std::vector<std::string>{"EICAR-Test-File"}), over_tcp.GetViruses());
  EXPECT_TRUE(over_tcp.GetWasCured());
  EXPECT_EQ("before  after", over_tcp.GetCuredBody());

  // quvexd cures a file it read by name in place: nothing more is on the wire.
  const std::string cure_path = File("cure-in-place", "x @CURE@ y");
  ScanProto by_name(&conf, kSystemScanOptions);
  by_name.SetFilename(cure_path.c_str());
  Scan(by_name, false);
  EXPECT_EQ(0x100, by_name.GetResultCode());
  EXPECT_TRUE(by_name.IsNameOnly());
  EXPECT_TRUE(by_name.GetWasCured());
  EXPECT_THROW(by_name.GetCuredBody(), std::domain_error);

  // The same connection still reads the next reply from its start.
  ScanProto next(&conf, kSystemScanOptions);
  next.SetFilename(path.c_str());
  Scan(next, false);
  EXPECT_EQ(0x20, next.GetResultCode()) << "known virus, not cured: only the name was sent";
  const auto requests = m_standin.Requests();
  ASSERT_GE(requests.size(), 2u);
  // by_name and next both ran over the UNIX session, and their requests must share one connection,
  // so the name-only cure reply was read to its end.
  EXPECT_EQ(requests[requests.size() - 2].connection, requests.back().connection);

  // A memory body is a contents request also over a UNIX-domain socket.
  const std::string body = "abc @CURE@ def";
  ScanProto memory(&conf, kSystemScanOptions);
  memory.SetBody(body.data(), static_cast<int>(body.size()));
  Scan(memory, false);
  EXPECT_FALSE(memory.IsNameOnly());
  EXPECT_EQ("abc  def", memory.GetCuredBody());
}

// Remote sends the contents over a UNIX-domain socket, Local sends only the name over TCP, and
// Local with a memory body, which has no name to send, throws std::invalid_argument from Execute.
TEST_F(ScanProtoTest, ScanTypesDecideWhatTravels) {
  const std::string path = File("typed.txt", "contents");
  TestScanConf conf;
  conf.type = Remote;
  ScanProto remote(&conf, kSystemScanOptions);
  remote.SetFilename(path.c_str());
  Scan(remote, false);
  EXPECT_FALSE(remote.IsNameOnly()) << "Remote sends the contents even over a UNIX-domain socket";
  EXPECT_EQ(LengthPrefixed(path) + LengthPrefixed("contents"), m_standin.Requests().back().bytes.substr(12));

  conf.type = Local;
  ScanProto local(&conf, kSystemScanOptions);
  local.SetFilename(path.c_str());
  Scan(local, true);
  EXPECT_TRUE(local.IsNameOnly()) << "Local sends only the name even over TCP";

  ScanProto local_body(&conf, kSystemScanOptions);
  local_body.SetBody("abc", 3);
  EXPECT_THROW(Session(true)->Execute(&local_body, QxDeadline(kGenerous)), std::invalid_argument);
}

TEST_F(ScanProtoTest, RestoreDeletedRecreatesTheFileEmptyOnlyWhenAsked) {
  TestScanConf conf;
  for (const bool restore : {true, false}) {
    const std::string path = File(restore ? "deleted-restored" : "deleted-gone", "@DELETE@ payload");
    ScanProto proto(&conf, kSystemScanOptions | (restore ? kScanOptRestoreDeleted : 0));
    proto.SetFilename(path.c_str());
    Scan(proto, false);
    EXPECT_EQ(0x80000, proto.GetResultCode());
    EXPECT_TRUE(proto.GetWasCured());
    struct stat status;
    if (restore) {
      ASSERT_EQ(0, ::stat(path.c_str(), &status));
      EXPECT_EQ(0, status.st_size);
    } else {
      EXPECT_NE(0, ::stat(path.c_str(), &status)) << "nothing is created without the option";
    }
  }
}

// DELETEDKEEP returns the deleted code without removing anything, so the symlink still stands at
// the path. Creating the empty file must then fail with std::domain_error, whose message keeps its
// backtick, and the link's target must keep its contents.
TEST_F(ScanProtoTest, RestoreDeletedNeverFollowsALinkPutInThePlace) {
  const std::string target = File("target", "@DELETEDKEEP@ keep me");
  const std::string link = m_standin.Dir() / "link";
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  TestScanConf conf;
  ScanProto proto(&conf, kSystemScanOptions | kScanOptRestoreDeleted);
  proto.SetFilename(link.c_str());
  try {
    Session(false)->Execute(&proto, QxDeadline(kGenerous));
    FAIL();
  } catch (const std::domain_error& error) {
    EXPECT_EQ("can`t create empty file " + link, error.what());
  }
  EXPECT_EQ("@DELETEDKEEP@ keep me", ReadFile(target));
}

// Log lines show control characters of peer strings as \x escapes, while the values returned to
// the caller stay byte for byte as received; short entries and ext codes each get their own
// indented log line.
TEST_F(ScanProtoTest, PeerStringsAreEscapedInLogLines) {
  SyslogCapture log;
  const std::string body = "@ALLPARTS@";
  TestScanConf conf;
  ScanProto proto(&conf, kSystemScanOptions);
  proto.SetBody(body.data(), static_cast<int>(body.size()));
  Scan(proto, false);
  EXPECT_TRUE(HasLine(log, "  line 1\\x01")) << "a control character of a report line shows escaped";
  EXPECT_EQ("line 1\x01", proto.GetReport()[0]) << "the data handed on is unchanged";
  EXPECT_TRUE(HasLine(log, "  Name,With,Comma code=1"));
  EXPECT_TRUE(HasLine(log, "  0x100 : 2"));

  // Full names are listed when no short ones were asked for; a NUL in one
  // shows rather than ends its line.
  log.Clear();
  // With only kScanOptViruses no short entries come back, so the full names are logged, and the
  // NUL left in "V2\0" after trimming shows as \x00.
  ScanProto full(&conf, kScanOptViruses);
  full.SetBody(body.data(), static_cast<int>(body.size()));
  Scan(full, false);
  EXPECT_TRUE(HasLine(log, "  V2\\x00")) << "a NUL of a virus name shows escaped";
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
