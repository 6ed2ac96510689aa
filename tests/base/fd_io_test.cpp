// Descriptor ownership and the descriptor and stream I/O helpers.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/qx_descriptor.h"
#include "base/qx_fd_io.h"
#include "base/qx_log.h"
#include "base/support/log_capture.h"

namespace quvex {
namespace base {
namespace {

using test_support::OpenDescriptorCount;
using test_support::ScratchDir;
using test_support::SyslogCapture;

// F_GETFD succeeds on any open descriptor and fails on a closed one, so this probes the process's
// table without changing it.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Both ends are close-on-exec and owned by Descriptors, so each test's pipe closes when the Pipe
// leaves scope.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
  }
  Descriptor read_end;
  Descriptor write_end;
};

// Covers the ownership rules: an empty Descriptor holds -1 and closing it still counts as success;
// a move leaves the source at -1; Close shuts the number and resets it; Release hands the number
// back still open, so the caller must close it.
TEST(DescriptorTest, OwnsClosesAndHandsOver) {
  Descriptor none;
  EXPECT_EQ(-1, none.Get());
  EXPECT_TRUE(none.Close());

  int raw;
  {
    Pipe p;
    raw = p.read_end.Get();
    Descriptor taken(std::move(p.read_end));
    EXPECT_EQ(-1, p.read_end.Get());
    EXPECT_EQ(raw, taken.Get());
    EXPECT_TRUE(IsOpen(raw));
    EXPECT_TRUE(taken.Close());
    EXPECT_EQ(-1, taken.Get());
    EXPECT_FALSE(IsOpen(raw));

    const int w = p.write_end.Get();
    Descriptor other;
    other = std::move(p.write_end);
    EXPECT_EQ(w, other.Get());
    const int released = other.Release();
    EXPECT_EQ(-1, other.Get());
    EXPECT_TRUE(IsOpen(released));
    close(released);
  }
  {
    // Only the write end's number is kept; once the Pipe leaves its scope, the destructor must
    // have closed it.
    Pipe p;
    raw = p.write_end.Get();
  }
  EXPECT_FALSE(IsOpen(raw)) << "destructor left the descriptor open";
}

// A failed close returns false, logs two lines (the ERROR with the system message, then a DEBUG
// line naming the number) and keeps the number; the final Release sets it to -1, so the destructor
// has nothing left to close.
TEST(DescriptorTest, FailedCloseIsLoggedAndKeepsTheNumber) {
  SyslogCapture capture;
  // A number far above anything the test process opens.
  Descriptor bogus(4000);
  ASSERT_FALSE(IsOpen(4000));
  EXPECT_FALSE(bogus.Close());
  EXPECT_EQ(4000, bogus.Get());
  const auto texts = capture.Texts();
  ASSERT_EQ(2u, texts.size());
  EXPECT_NE(std::string::npos,
            texts[0].find(" ERROR close error: Bad file descriptor"));
  EXPECT_NE(std::string::npos, texts[1].find(" DEBUG error socket=4000"));
  bogus.Release();
}

// With the writer closed, ReadAll stops at end of file and returns the 4 bytes it got, not the 10
// asked for.
TEST(FdIoTest, ReadAllStopsAtEndOfFile) {
  Pipe p;
  ASSERT_EQ(4, WriteAll(p.write_end.Get(), "abcd", 4));
  p.write_end.Close();
  char buf[10] = {};
  EXPECT_EQ(4, ReadAll(p.read_end.Get(), buf, 10));
  EXPECT_EQ("abcd", std::string(buf));
  // A zero-length write gives 0 even on the read end.
  EXPECT_EQ(0, WriteAll(p.read_end.Get(), "x", 0));
}

// Each helper returns -1 on a bad descriptor and logs exactly one ERROR line naming its system
// call and the error text.
TEST(FdIoTest, ErrorsAreLoggedAndGiveMinusOne) {
  SyslogCapture capture;
  char buf[4];
  EXPECT_EQ(-1, ReadAll(-1, buf, 4));
  EXPECT_EQ(-1, WriteAll(-1, buf, 4));
  struct iovec v = {buf, 4};
  EXPECT_EQ(-1, WriteVAll(-1, &v, 1));
  const auto texts = capture.Texts();
  ASSERT_EQ(3u, texts.size());
  EXPECT_NE(std::string::npos, texts[0].find(" ERROR read error: Bad file descriptor"));
  EXPECT_NE(std::string::npos, texts[1].find(" ERROR write error: Bad file descriptor"));
  EXPECT_NE(std::string::npos, texts[2].find(" ERROR writev error: Bad file descriptor"));
}

// The bytes 00 00 01 02 read as 1 * 256 + 2 = 258, most significant byte first.
TEST(FdIoTest, Uint32IsBigEndianAndShortReadsFail) {
  Pipe p;
  ASSERT_EQ(4, WriteAll(p.write_end.Get(), "\x00\x00\x01\x02", 4));
  uint32_t value = 0;
  EXPECT_TRUE(ReadUint32(p.read_end.Get(), value));
  EXPECT_EQ(258u, value);

  EXPECT_TRUE(WriteUint32(p.write_end.Get(), 0x01020304u));
  char bytes[4];
  ASSERT_EQ(4, ReadAll(p.read_end.Get(), bytes, 4));
  EXPECT_EQ(0, memcmp(bytes, "\x01\x02\x03\x04", 4));

  // Only 2 of the 4 bytes arrive before end of file, so ReadUint32 fails, leaves value at 99 and
  // logs.
  SyslogCapture capture;
  ASSERT_EQ(2, WriteAll(p.write_end.Get(), "\x07\x07", 2));
  p.write_end.Close();
  value = 99;
  EXPECT_FALSE(ReadUint32(p.read_end.Get(), value));
  EXPECT_EQ(99u, value);
  EXPECT_TRUE(capture.HasLineEndingWith(" ERROR fail in reading uint32_t"));
}

// A string is a 4-byte length followed by its body, so the empty string shows up as four zero
// bytes. The 200000-byte body, filled with i * 7 wrapped to char, checks that a long body comes
// back whole and in order.
TEST(FdIoTest, StringsRoundTripThroughAFile) {
  ScratchDir dir;
  Descriptor file(open((dir / "s").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.IsValid());
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  EXPECT_TRUE(WriteString(file.Get(), ""));
  EXPECT_TRUE(WriteString(file.Get(), big));
  EXPECT_EQ(std::string("\0\0\0\0", 4), test_support::ReadWholeFile(dir / "s").substr(0, 4));
  ASSERT_EQ(0, lseek(file.Get(), 0, SEEK_SET));
  std::string text = "previous";
  // A successful read replaces the earlier contents, so "previous" becomes "".
  EXPECT_TRUE(ReadString(file.Get(), text));
  EXPECT_EQ("", text);
  EXPECT_TRUE(ReadString(file.Get(), text));
  EXPECT_EQ(big, text);
}

// The length prefix promises 10 bytes but only 4 arrive before end of file: the read fails, text
// stays "keep" and the log names the promised 10.
TEST(FdIoTest, ReadStringShortBodyLeavesTextAndLogs) {
  SyslogCapture capture;
  Pipe p;
  ASSERT_TRUE(WriteUint32(p.write_end.Get(), 10));
  ASSERT_EQ(4, WriteAll(p.write_end.Get(), "abcd", 4));
  p.write_end.Close();
  std::string text = "keep";
  EXPECT_FALSE(ReadString(p.read_end.Get(), text));
  EXPECT_EQ("keep", text);
  EXPECT_TRUE(capture.HasLineEndingWith(
      " ERROR fail with read 10 bytes during reading string"));
}

// A length of 0xFFFFFFF0 (4294967280) is refused and logged with no body to read, and text is
// kept.
TEST(FdIoTest, ReadStringRefusesALengthItCannotRead) {
  SyslogCapture capture;
  Pipe p;
  ASSERT_TRUE(WriteUint32(p.write_end.Get(), 0xFFFFFFF0u));
  p.write_end.Close();
  std::string text = "keep";
  EXPECT_FALSE(ReadString(p.read_end.Get(), text));
  EXPECT_EQ("keep", text);
  EXPECT_TRUE(capture.HasLineEndingWith(
      " ERROR can not take 4294967280 bytes of memory to read string"));
}

// The 4096-byte send buffer forces writev to return partial counts, which makes WriteVAll move on
// across and within the three vectors. The drain thread reads at the same time; without it the
// writer would block once the buffer filled. Closing the writer gives the drain end of file.
TEST(FdIoTest, WriteVAllAdvancesVectorsAcrossPartialWrites) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  Descriptor writer(fds[0]);
  Descriptor reader(fds[1]);
  int small = 4096;
  setsockopt(writer.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  std::string a(100001, 'a'), b(3, 'b'), c(250000, 'c');
  std::string received;
  std::thread drain([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(reader.Get(), buf, sizeof buf)) > 0) received.append(buf, n);
  });
  struct iovec v[3] = {{&a[0], a.size()}, {&b[0], b.size()}, {&c[0], c.size()}};
  // 100001 + 3 + 250000 = 350004 bytes in all.
  const int total = static_cast<int>(a.size() + b.size() + c.size());
  EXPECT_EQ(total, WriteVAll(writer.Get(), v, 3));
  writer.Close();
  drain.join();
  EXPECT_EQ(a + b + c, received);
  // The caller's array was moved forward: the last entry ends where c ends.
  EXPECT_EQ(&c[0] + c.size(), static_cast<char*>(v[2].iov_base) + v[2].iov_len);

  // Vectors that hold no bytes give 0 even on descriptor -1, where any real write fails.
  struct iovec empty[2] = {{&a[0], 0}, {&b[0], 0}};
  EXPECT_EQ(0, WriteVAll(-1, empty, 2));
  EXPECT_EQ(0, WriteVAll(-1, empty, 0));
}

// A waiter that answers as told and counts the calls.
class FakeWaiter : public TimeoutIf {
 public:
  explicit FakeWaiter(bool answer) : m_answer(answer) {}
  bool BlockForRead(int, BaseThreadsPool*) override {
    ++reads;
    return m_answer;
  }
  bool BlockForWrite(int, BaseThreadsPool*) override {
    ++writes;
    return m_answer;
  }
  // Fixed, so nothing here depends on a real clock.
  int SecondsLeft() override { return 1; }
  int reads = 0;
  int writes = 0;

 private:
  bool m_answer;
};

// A waiter that says no makes each call fail with -1 after one wait. A waiter that says yes is
// asked once per call, because the pipe takes or gives all 4 bytes in a single attempt.
TEST(FdIoTest, WaiterIsAskedBeforeEveryAttempt) {
  Pipe p;
  FakeWaiter no(false);
  char buf[4];
  EXPECT_EQ(-1, WriteAll(p.write_end.Get(), "abcd", 4, nullptr, &no));
  EXPECT_EQ(-1, ReadAll(p.read_end.Get(), buf, 4, nullptr, &no));
  EXPECT_EQ(1, no.writes);
  EXPECT_EQ(1, no.reads);

  FakeWaiter yes(true);
  EXPECT_EQ(4, WriteAll(p.write_end.Get(), "abcd", 4, nullptr, &yes));
  EXPECT_EQ(4, ReadAll(p.read_end.Get(), buf, 4, nullptr, &yes));
  EXPECT_EQ(1, yes.writes);
  EXPECT_EQ(1, yes.reads);
}

// The stream form matches the descriptor form: 4 + 4 + 5 + 4 = 17 bytes for 258, "hello" with its
// length, and "" as a zero length.
TEST(FdIoStreamTest, RoundTripAndBigEndianBytes) {
  std::stringstream s;
  WriteBigEndianUint32(s, 258);
  WriteStreamString(s, "hello");
  WriteStreamString(s, "");
  EXPECT_EQ(std::string("\0\0\x01\x02\0\0\0\x05hello\0\0\0\0", 17), s.str());
  uint32_t value = 0;
  std::string a = "x", b = "y";
  ReadBigEndianUint32(s, value);
  ReadStreamString(s, a);
  ReadStreamString(s, b);
  EXPECT_TRUE(s.good());
  EXPECT_EQ(258u, value);
  EXPECT_EQ("hello", a);
  EXPECT_EQ("", b);

  // A body longer than one read step arrives whole and in order.
  std::string big(200001, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  std::stringstream t;
  WriteStreamString(t, big);
  std::string c = "z";
  ReadStreamString(t, c);
  EXPECT_TRUE(t.good());
  EXPECT_EQ(big, c);
}

// Each truncated input sets the stream's fail state and leaves the output as it was.
TEST(FdIoStreamTest, ShortReadsLeaveOutputsUnchanged) {
  {
    std::istringstream in(std::string("\x00\x01", 2));
    uint32_t value = 7;
    ReadBigEndianUint32(in, value);
    EXPECT_EQ(7u, value);
    EXPECT_TRUE(in.fail());
  }
  {
    std::istringstream in(std::string("\0\0\0\x0a" "abc", 7));
    std::string text = "keep";
    ReadStreamString(in, text);
    EXPECT_EQ("keep", text);
    EXPECT_TRUE(in.fail());
  }
  {
    std::istringstream in(std::string("\0\0", 2));
    std::string text = "keep";
    ReadStreamString(in, text);
    EXPECT_EQ("keep", text);
  }
  {  // a forged length far beyond the data costs no giant buffer
    // The length field claims 0xFFFFFFFF bytes but only 3 follow; the output still comes back
    // unchanged.
    std::istringstream in(std::string("\xff\xff\xff\xff" "abc", 7));
    std::string text = "keep";
    ReadStreamString(in, text);
    EXPECT_EQ("keep", text);
  }
}

// "/" plus 107 characters is 108, which fills sun_path with no room for its terminator, so the
// call throws ENAMETOOLONG instead of returning -1.
TEST(ConnectUnixSocketTest, TooLongPathThrows) {
  try {
    ConnectUnixSocket("/" + std::string(107, 'p'));
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(ENAMETOOLONG, e.code().value());
  }
}

TEST(ConnectUnixSocketTest, NobodyListeningLogsAndLeavesNothingOpen) {
  ScratchDir dir;
  SyslogCapture capture;
  std::string path = dir / "nobody";
  // Pads the path to 107 characters, the longest that still fits with its terminator, so the
  // failure comes from connect and not from the length check.
  path += std::string(107 - path.size(), 'x');  // the longest allowed path
  // The count taken before and after the call shows that the failed connect closes its socket.
  const int before = OpenDescriptorCount();
  EXPECT_EQ(-1, ConnectUnixSocket(path));
  EXPECT_EQ(before, OpenDescriptorCount());
  EXPECT_TRUE(capture.HasLineEndingWith(
      " ERROR error in call connect for unix socket: No such file or directory"));
}

// The connected socket comes back close-on-exec, and a string written on it is read whole on the
// accepted end.
TEST(ConnectUnixSocketTest, ConnectsToAListener) {
  ScratchDir dir;
  const std::string path = dir / "sock";
  Descriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(0, bind(listener.Get(), reinterpret_cast<sockaddr*>(&address),
                    sizeof address));
  ASSERT_EQ(0, listen(listener.Get(), 1));
  Descriptor client(ConnectUnixSocket(path));
  ASSERT_TRUE(client.IsValid());
  EXPECT_TRUE(fcntl(client.Get(), F_GETFD) & FD_CLOEXEC);
  Descriptor server(accept(listener.Get(), nullptr, nullptr));
  ASSERT_TRUE(server.IsValid());
  EXPECT_TRUE(WriteString(client.Get(), "ping"));
  std::string text;
  EXPECT_TRUE(ReadString(server.Get(), text));
  EXPECT_EQ("ping", text);
}

// The prefixes match only at the very start and ignore case, and "local:" alone is enough.
TEST(AddressSpecTest, PrefixTests) {
  EXPECT_TRUE(IsLocalAddressSpec("LOCAL:/tmp/s"));
  EXPECT_TRUE(IsLocalAddressSpec("local:"));
  EXPECT_FALSE(IsLocalAddressSpec("loc"));
  EXPECT_FALSE(IsLocalAddressSpec("unix:/tmp/s"));
  EXPECT_FALSE(IsLocalAddressSpec(" local:/x"));
  EXPECT_TRUE(IsMxAddressSpec("Mx:host"));
  EXPECT_FALSE(IsMxAddressSpec("m"));
  EXPECT_FALSE(IsMxAddressSpec("inet:1@h"));
}

}  // namespace
}  // namespace base
}  // namespace quvex
