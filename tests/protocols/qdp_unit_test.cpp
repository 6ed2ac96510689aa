// The data unit's wire encoding, checked byte for byte over a real socket pair.
#include "ipc/protocols/qx_qdp_unit.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "ipc/protocols/qx_wire_reading.h"
#include "protocols/support/connections.h"
#include "protocols/support/standin_process.h"

namespace quvex {
namespace ipc {
namespace {

using base::QxDeadline;
using base::QxTimeout;
using test_support::ConnectedPair;
using test_support::HasLine;
using test_support::LinesContaining;
using test_support::SyslogCapture;
using test_support::TempDir;

// Each int becomes one char, so callers give byte values from 0 to 255.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// Lowercase hex, two digits per byte, so mismatches show readable differences in the failure
// output.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

// Twenty seconds keeps a slow machine from turning socket waits into spurious timeouts.
const QxTimeout kGenerous(20, QxTimeout::Seconds);

// Exactly n bytes from the connection.
std::string ReadRaw(const std::shared_ptr<QxIPC>& connection, std::size_t n) {
  std::string out(n, '\0');
  // Receive is skipped for zero bytes, so a zero-length read never touches the connection.
  if (n > 0) connection->Receive(boost::asio::buffer(&out[0], n), kGenerous);
  return out;
}

void SendRaw(const std::shared_ptr<QxIPC>& connection, const std::string& bytes) {
  connection->Send(boost::asio::buffer(bytes.data(), bytes.size()), kGenerous);
}

// Writer and reader share the near end of a connected pair; tests reach the far end with raw sends
// and reads or with their own unit.
class QdpUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ends = ConnectedPair();
    m_near = ends.first;
    m_far = ends.second;
    m_writer.SetConnection(m_near);
    m_writer.SetTimeout(QxDeadline(kGenerous));
    m_reader.SetConnection(m_near);
    m_reader.SetTimeout(QxDeadline(kGenerous));
  }

  std::shared_ptr<QxIPC> m_near;
  std::shared_ptr<QxIPC> m_far;
  QxQdpUnit m_writer;
  QxQdpUnit m_reader;
};

struct WriterCase {
  const char* name;
  std::function<void(QxQdpUnit&)> write;
  std::string expected;
};

// Integers are big-endian 32-bit words. int64 goes as a high word then a low word, and a bool is
// widened to a full word. Strings and buffers are a length word plus bytes, vectors a count word
// then each string. Raw appends add bytes with no prefix, and a name-only file is the name string
// followed by a zero size word.
TEST(QdpUnitWriters, AppendTheDocumentedBytes) {
  QxQdpUnit other;
  other.AppendRaw("zz");
  const std::vector<WriterCase> cases = {
      {"int32 1", [](QxQdpUnit& u) { u.AddInt32(1); }, Bytes({0, 0, 0, 1})},
      {"int32 -2", [](QxQdpUnit& u) { u.AddInt32(-2); }, Bytes({0xff, 0xff, 0xff, 0xfe})},
      {"int64 high 1 low 2", [](QxQdpUnit& u) { u.AddInt64((int64_t{1} << 32) | 2); },
       Bytes({0, 0, 0, 1, 0, 0, 0, 2})},
      {"int64 1", [](QxQdpUnit& u) { u.AddInt64(1); }, Bytes({0, 0, 0, 0, 0, 0, 0, 1})},
      {"bool 1", [](QxQdpUnit& u) { u.AddBool(1); }, Bytes({0, 0, 0, 1})},
      {"bool 0", [](QxQdpUnit& u) { u.AddBool(0); }, Bytes({0, 0, 0, 0})},
      {"byte 0xff widened", [](QxQdpUnit& u) { u.AddBool(0xff); }, Bytes({0, 0, 0, 0xff})},
      {"string abc", [](QxQdpUnit& u) { u.AddString("abc"); }, Bytes({0, 0, 0, 3, 'a', 'b', 'c'})},
      {"empty string", [](QxQdpUnit& u) { u.AddString(""); }, Bytes({0, 0, 0, 0})},
      {"buffer with NUL", [](QxQdpUnit& u) { u.AddBuffer("a\0b", 3); }, Bytes({0, 0, 0, 3, 'a', 0, 'b'})},
      {"empty vector", [](QxQdpUnit& u) { u.AddVector({}); }, Bytes({0, 0, 0, 0})},
      {"vector", [](QxQdpUnit& u) { u.AddVector({"ab", "c"}); },
       Bytes({0, 0, 0, 2, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1, 'c'})},
      {"raw", [](QxQdpUnit& u) { u.AppendRaw(std::string("x\0y", 3)); }, Bytes({'x', 0, 'y'})},
      {"raw pointer", [](QxQdpUnit& u) { u.AppendRaw("xy", 2); }, Bytes({'x', 'y'})},
      {"other unit", [&other](QxQdpUnit& u) { u.AppendPDU(&other); }, Bytes({'z', 'z'})},
      {"file name only", [](QxQdpUnit& u) { u.AddFile("/no/such/file", true); },
       Bytes({0, 0, 0, 13}) + "/no/such/file" + Bytes({0, 0, 0, 0})},
  };
  for (const WriterCase& c : cases) {
    // Each case gets a fresh unit, so one writer's bytes cannot leak into the next case's
    // expectation.
    QxQdpUnit unit;  // no connection: writers never touch one
    c.write(unit);
    EXPECT_EQ(Hex(c.expected), Hex(unit.GetData())) << c.name;
  }
  // AppendPDU copies the other unit's bytes and leaves that unit's buffer as it was.
  EXPECT_EQ("zz", other.GetData()) << "the appended unit stays unchanged";
}

// Every call that needs the connection throws QxParameterError with the method's place in the
// message. Flush reports as Push, GetBool as GetInt32, and the string form of GetBuffer as
// GetBuffer with the string's size.
TEST(QdpUnitWithoutConnection, EverySendAndReadFailsWithItsPlace) {
  QxQdpUnit unit;
  unit.AddInt32(7);  // writes are accepted
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"QdpUnit::Push", [&] { unit.Push(); }},
      {"QdpUnit::Push", [&] { unit.Flush(); }},
      {"QdpUnit::GetInt32", [&] { unit.GetInt32(); }},
      {"QdpUnit::GetInt32", [&] { unit.GetBool(); }},
      {"QdpUnit::GetInt64", [&] { unit.GetInt64(); }},
      {"QdpUnit::GetString", [&] { unit.GetString(); }},
      {"QdpUnit::GetVector", [&] { std::vector<std::string> out; unit.GetVector(out); }},
      {"QdpUnit::GetBuffer(4)", [&] { char b[4]; unit.GetBuffer(b, 4); }},
      {"QdpUnit::GetBuffer(3)", [&] { std::string s(3, ' '); unit.GetBuffer(s); }},
      {"QdpUnit::GetLocalAddressAsString", [&] { unit.GetLocalAddressAsString(); }},
      {"QdpUnit::GetRemoteAddressAsString", [&] { unit.GetRemoteAddressAsString(); }},
  };
  for (const auto& c : cases) {
    try {
      c.second();
      ADD_FAILURE() << c.first << " did not throw";
    } catch (const base::QxParameterError& error) {
      EXPECT_EQ(c.first + ": the 'connection' parameter contains invalid value 'null'",
                std::string(error.what()));
    }
  }
  // The four bytes of the int32 survive every failed Push and Flush.
  EXPECT_EQ(4u, unit.GetData().size()) << "a failed push keeps the buffer";
}

TEST_F(QdpUnitTest, GetBufferWithoutBufferNamesTheBuffer) {
  try {
    // The fixture's reader has a connection, so the null buffer is what fails, and the message
    // carries the requested length.
    m_reader.GetBuffer(nullptr, 5);
    FAIL();
  } catch (const base::QxParameterError& error) {
    EXPECT_EQ("QdpUnit::GetBuffer(5): the 'buffer' parameter contains invalid value 'null'",
              std::string(error.what()));
  }
}

TEST_F(QdpUnitTest, PushSendsTheBufferAndEmptiesIt) {
  m_writer.AddInt32(5);
  // Clear drops the buffered 5, so the far end sees only the string and the bool.
  m_writer.Clear();  // dropped: never sent
  m_writer.AddString("hi");
  // Push sends the buffered bytes and leaves the buffer empty. Flush also sends, which the ten
  // bytes read below confirm.
  ASSERT_TRUE(m_writer.Push());
  EXPECT_TRUE(m_writer.GetData().empty());
  m_writer.AddBool(1);
  ASSERT_TRUE(m_writer.Flush());
  EXPECT_EQ(Hex(Bytes({0, 0, 0, 2, 'h', 'i', 0, 0, 0, 1})), Hex(ReadRaw(m_far, 10)));
}

// The far unit writes every type back to the near end; the reader must decode them in the same
// order.
TEST_F(QdpUnitTest, ReadersDecodeWhatWritersEncode) {
  QxQdpUnit far_writer;
  far_writer.SetConnection(m_far);
  far_writer.AddInt32(-5);
  far_writer.AddInt64(INT64_MIN + 3);
  far_writer.AddInt32(0x100);  // any non-zero word is true
  far_writer.AddBool(0);
  far_writer.AddString(std::string("a\0b\r\n", 5));
  far_writer.AddVector({"x", "", "yz"});
  far_writer.AddVector({});
  far_writer.AppendRaw("RAW!");
  far_writer.AppendRaw("ok");
  ASSERT_TRUE(far_writer.Push());

  EXPECT_EQ(-5, m_reader.GetInt32());
  EXPECT_EQ(INT64_MIN + 3, m_reader.GetInt64());
  // 0x100 decodes as true because any non-zero word counts, not just 1.
  EXPECT_TRUE(m_reader.GetBool());
  EXPECT_FALSE(m_reader.GetBool());
  EXPECT_EQ(std::string("a\0b\r\n", 5), m_reader.GetString());
  std::vector<std::string> list = {"stale"};
  // The list is cleared before filling: "stale" does not survive the first GetVector.
  m_reader.GetVector(list);
  EXPECT_EQ((std::vector<std::string>{"x", "", "yz"}), list);
  m_reader.GetVector(list);
  EXPECT_TRUE(list.empty()) << "earlier contents are cleared";
  char raw[4];
  ASSERT_TRUE(m_reader.GetBuffer(raw, 4));
  EXPECT_EQ("RAW!", std::string(raw, 4));
  std::string empty;
  // Reading into an empty string takes no bytes, so "ok" is still next on the stream.
  ASSERT_TRUE(m_reader.GetBuffer(empty));  // reads nothing
  std::string two(2, ' ');
  ASSERT_TRUE(m_reader.GetBuffer(two));
  EXPECT_EQ("ok", two);
}

// Each case sends only a header. The read throws std::domain_error on the header alone, so the
// next case's header is the next thing on the stream. 0x01000001 is 16777217, one past the 16 MiB
// string cap, and 0x00010001 is 65537, one past the vector count cap.
TEST_F(QdpUnitTest, HostileLengthsAreRefusedBeforeAnyAllocation) {
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(QxQdpUnit&)> read;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"negative string length", Bytes({0xff, 0xff, 0xff, 0xff}), [](QxQdpUnit& u) { u.GetString(); },
       "QdpUnit::GetString: invalid string length -1"},
      {"string above the cap", Bytes({0x01, 0x00, 0x00, 0x01}), [](QxQdpUnit& u) { u.GetString(); },
       "QdpUnit::GetString: invalid string length 16777217"},
      {"negative vector count", Bytes({0x80, 0, 0, 0}),
       [](QxQdpUnit& u) { std::vector<std::string> v; u.GetVector(v); },
       "QdpUnit::GetVector: invalid count -2147483648"},
      {"vector count above the cap", Bytes({0x00, 0x01, 0x00, 0x01}),
       [](QxQdpUnit& u) { std::vector<std::string> v; u.GetVector(v); },
       "QdpUnit::GetVector: invalid count 65537 (more than 65536)"},
  };
  for (const Case& c : cases) {
    SendRaw(m_far, c.bytes);
    try {
      c.read(m_reader);
      ADD_FAILURE() << c.name;
    } catch (const std::domain_error& error) {
      EXPECT_EQ(c.message, std::string(error.what())) << c.name;
    }
  }
  // The cap itself is accepted (length only: the bytes never come here).
  EXPECT_EQ(16 * 1024 * 1024, kMaxWireStringLength);
}

// The count is 0x7fffffff. One complete string "a" follows, then a length of 0x00ffffff (under the
// cap) with only three bytes. Releasing m_far leaves the reader to hit the closed connection
// mid-string.
TEST_F(QdpUnitTest, AnnouncedButMissingBytesEndInATransportErrorNotAnAllocation) {
  // A peer announces two billion strings, sends one short one and goes away.
  SendRaw(m_far, Bytes({0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 1, 'a'}) + Bytes({0x00, 0xff, 0xff, 0xff}) + "abc");
  m_far.reset();
  std::vector<std::string> list;
  try {
    m_reader.GetVector(list);
    FAIL() << "the vector cannot be complete";
  } catch (const std::bad_alloc&) {
    FAIL() << "room was reserved for the announced count";
  } catch (const std::length_error&) {
    FAIL() << "room was reserved for the announced count";
  } catch (const std::exception&) {
    // The closed connection, as the transport reports it.
  }
  // A small capacity shows the vector grew with the strings that came, not with the announced
  // count.
  EXPECT_LE(list.capacity(), 64u);
}

TEST_F(QdpUnitTest, ChunkedReadsGrowWithTheBytesThatArrive) {
  SendRaw(m_far, std::string(10, 'x'));
  m_far.reset();  // announced 100 MB, sent 10 bytes, gone
  std::string body;
  // GetChunked reads toward the announced size in chunks, so an early end costs at most about two
  // chunks of memory.
  EXPECT_ANY_THROW(GetChunked(&m_reader, 100 * 1024 * 1024, body));
  EXPECT_LE(body.capacity(), 2 * kReceiveChunk);
}

TEST_F(QdpUnitTest, PassedDeadlineGivesNoTimeAtAll) {
  QxQdpUnit late;
  late.SetConnection(m_near);
  // The deadline ends up five seconds in the past.
  base::QxDeadline passed(QxTimeout(0, QxTimeout::Milliseconds));
  passed -= QxTimeout(5, QxTimeout::Seconds);
  late.SetTimeout(passed);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(late.GetInt32(), base::QxTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Also when the peer has sent everything: a peer that streams without a
  // pause must not carry the exchange past its end.
  SendRaw(m_far, Bytes({0, 0, 0, 7}));
  // With bytes already waiting, the passed deadline still fails the read before taking anything.
  // Because late and m_reader share m_near, the 7 is still there for m_reader.
  EXPECT_THROW(late.GetInt32(), base::QxTimedOut);
  EXPECT_EQ(7, m_reader.GetInt32()) << "nothing was taken from the stream";
}

// The bytes a unit takes from its peer are capped in all, whatever the mix
// of values: the read that would pass the cap fails before it receives
// anything, naming the reader; Clear starts the count afresh.
TEST_F(QdpUnitTest, TheBytesTakenFromThePeerAreCapped) {
  // The default limit is 64 MiB. With a limit of 10, two int32 reads take 8 bytes, and a third
  // would make 12, so it is refused before receiving.
  EXPECT_EQ(64u * 1024 * 1024, m_reader.GetReceiveLimit());
  m_reader.SetReceiveLimit(10);
  SendRaw(m_far, Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}) + Bytes({0, 0, 0, 2}) + "ab");
  EXPECT_EQ(1, m_reader.GetInt32());
  EXPECT_EQ(2, m_reader.GetInt32());
  EXPECT_EQ(8u, m_reader.GetReceivedBytes());
  try {
    m_reader.GetInt32();
    ADD_FAILURE() << "read beyond the cap";
  } catch (const std::domain_error& error) {
    EXPECT_STREQ("QdpUnit::GetInt32: more than 10 bytes from the peer", error.what());
  }
  m_reader.Clear();
  // After Clear the count restarts at 0, so the third word, still unread, is now accepted.
  EXPECT_EQ(3, m_reader.GetInt32());
  // A string is refused on its announced length, before its bytes are read.
  m_reader.Clear();
  m_reader.SetReceiveLimit(5);
  try {
    // The 4-byte length word fits within 5, but its announced length of 2 would make 6, so the
    // body is never read.
    m_reader.GetString();
    ADD_FAILURE() << "read beyond the cap";
  } catch (const std::domain_error& error) {
    EXPECT_STREQ("QdpUnit::GetString: more than 5 bytes from the peer", error.what());
  }
  // The refused string's two bytes are still on the stream, which shows nothing past the length
  // word was taken.
  EXPECT_EQ("ab", ReadRaw(m_near, 2));
}

TEST_F(QdpUnitTest, AddressesComeFromTheConnection) {
  // These addresses are what the connected pair from the test support reports for each side.
  EXPECT_EQ("*", m_writer.GetLocalAddressAsString());
  EXPECT_EQ("local:/nowhere", m_writer.GetRemoteAddressAsString());
}

class QdpUnitFileTest : public QdpUnitTest {
 protected:
  // Writes the contents in binary so NUL bytes survive, and returns the full path.
  std::string MakeFile(const std::string& name, const std::string& contents) {
    const std::string path = m_dir / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  TempDir m_dir;
};

TEST_F(QdpUnitFileTest, AddFileSendsNameSizeAndContents) {
  const std::string path = MakeFile("f.bin", std::string("ab\0cd", 5));
  // By contents, AddFile pushes the name and size header, then sends the file's bytes.
  ASSERT_TRUE(m_writer.AddFile(path, false));
  EXPECT_TRUE(m_writer.GetData().empty()) << "the header went out before the contents";
  // The name length fits in one byte here, so only the last byte of its word is set.
  const std::string expected =
      Bytes({0, 0, 0, static_cast<int>(path.size())}) + path + Bytes({0, 0, 0, 5}) + std::string("ab\0cd", 5);
  EXPECT_EQ(Hex(expected), Hex(ReadRaw(m_far, expected.size())));
}

// The size 0 after a name is how a request says "read the file by its name":
// an empty file cannot be sent by its contents, and nothing goes out.
TEST_F(QdpUnitFileTest, AddFileOfAnEmptyFileSendsNothingAndFails) {
  const std::string path = MakeFile("empty", "");
  m_writer.AddInt32(1);
  try {
    m_writer.AddFile(path, false);
    FAIL() << "an empty file was sent by its contents";
  } catch (const base::QxException& error) {
    EXPECT_EQ("AddFile(" + path + "): an empty file cannot be sent by its contents", std::string(error.what()));
  }
  // The int32 and the name stay buffered; the size word and contents were never added.
  EXPECT_EQ(Bytes({0, 0, 0, 1, 0, 0, 0, static_cast<int>(path.size())}) + path, m_writer.GetData());
  char stray;
  // A non-blocking recv returning -1 shows the far end has nothing pending.
  EXPECT_EQ(-1, ::recv(m_far->GetHandle(), &stray, 1, MSG_DONTWAIT)) << "bytes went out";
  // By name it is a request like any other.
  EXPECT_TRUE(m_writer.AddFile(path, true));
}

TEST_F(QdpUnitFileTest, AddFileOfAMissingFileLogsAndThrowsWithTheNameBuffered) {
  SyslogCapture log;
  const std::string path = m_dir / "missing";
  try {
    m_writer.AddFile(path, false);
    FAIL();
  } catch (const base::QxSystemError& error) {
    // The message carries the errno number and its text; the log line below adds the by-name flag
    // as 0.
    EXPECT_EQ("AddFile(" + path + "): [2] No such file or directory", std::string(error.what()));
  }
  // The name was buffered before the stat failed and stays there.
  EXPECT_EQ(Bytes({0, 0, 0, static_cast<int>(path.size())}) + path, m_writer.GetData());
  EXPECT_TRUE(HasLine(log, "AddFile(" + path + " 0) - failed to stat file: No such file or directory"));
}

TEST_F(QdpUnitFileTest, AFileOf2GiBCannotBeAnnounced) {
  const std::string path = m_dir / "huge";
  {
    std::ofstream create(path);
  }
  // A size of 2^31 is one past the largest 32-bit signed value, so it cannot be written as a size
  // word.
  ASSERT_EQ(0, ::truncate(path.c_str(), off_t{1} << 31));  // sparse: costs no space
  try {
    m_writer.AddFile(path, false);
    FAIL() << "a size of 2 GiB must not be truncated into the 32-bit field";
  } catch (const base::QxSystemError& error) {
    EXPECT_EQ(EOVERFLOW, error.GetErrno());
  }
  // Name only is fine: the size field then holds 0.
  QxQdpUnit local;
  // A unit without a connection is enough: name-only AddFile only buffers.
  EXPECT_TRUE(local.AddFile(path, true));
}

TEST_F(QdpUnitFileTest, StringFromFileAndFileRegions) {
  const std::string path = MakeFile("g.txt", "0123456789");
  // AddStringFromFile sends the length and contents at once, as 14 bytes.
  ASSERT_TRUE(m_writer.AddStringFromFile(path));
  EXPECT_EQ(Hex(Bytes({0, 0, 0, 10}) + "0123456789"), Hex(ReadRaw(m_far, 14)));
  m_writer.AddInt32(2);
  // SendFile sends what is buffered, here the int32 2, then 4 bytes starting at offset 3: "3456".
  ASSERT_TRUE(m_writer.SendFile(path, 3, 4));
  EXPECT_EQ(Hex(Bytes({0, 0, 0, 2}) + "3456"), Hex(ReadRaw(m_far, 8)));
  // Offset 8 plus length 5 reaches byte 13 of a 10-byte file; SendFile returns false rather than
  // throwing.
  EXPECT_FALSE(m_writer.SendFile(path, 8, 5)) << "a region beyond the end is refused";
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
