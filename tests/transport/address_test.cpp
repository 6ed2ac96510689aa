// Address specs: what each text parses to, how it is shown, and
// the log lines of the refusals.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "ipc/transport/qx_ipc_address.h"
#include "transport/support/transport_fixtures.h"

namespace quvex {
namespace ipc {
namespace {

using transport_test::LogCapture;

// Both prefixes must give byte-identical sockaddr_un structures. The length is the 2-byte family
// plus the 15 characters of "/var/run/x.sock", with no terminating NUL counted.
TEST(UnixAddress, LocalAndUnixPrefixesGiveTheSameSocketAddress) {
  QxUnixSocketAddress local("local:/var/run/x.sock");
  QxUnixSocketAddress unix_spec("unix:/var/run/x.sock");
  ASSERT_TRUE(local.Parse());
  ASSERT_TRUE(unix_spec.Parse());
  EXPECT_EQ(QxIpcAddress::kDomainUnix, local.GetDomain());
  EXPECT_EQ(local.GetSockaddrLength(), unix_spec.GetSockaddrLength());
  // The comparison covers the whole structure, including the bytes after the path, so both
  // addresses must fill those bytes the same way.
  EXPECT_EQ(0, std::memcmp(local.GetSockaddr(), unix_spec.GetSockaddr(), sizeof(sockaddr_un)));
  EXPECT_EQ(std::string("/var/run/x.sock"), local.GetPath());
  EXPECT_EQ(2 + 15, local.GetSockaddrLength());
  // Parsing never rewrites the text; the shown form does.
  EXPECT_EQ("unix:/var/run/x.sock", unix_spec.GetSpec());
  // BuildSpec rewrites the text into the "local:" form, whichever prefix was parsed.
  unix_spec.BuildSpec();
  local.BuildSpec();
  EXPECT_EQ("local:/var/run/x.sock", unix_spec.GetSpec());
  EXPECT_EQ("local:/var/run/x.sock", local.ToString());
}

TEST(UnixAddress, PrefixIsCaseSensitiveAndAtPositionZero) {
  struct Case {
    const char* spec;
    bool parses;
    std::string path;
  } cases[] = {
      {"local:", true, ""},
      {"unix:/a", true, "/a"},
      {"LOCAL:/a", false, ""},
      {" local:/a", false, ""},
      {"inet:1@x", false, ""},
  };
  // The cases show that an empty path after "local:" parses, while an uppercase prefix, a leading
  // space or an inet spec is refused.
  for (const Case& c : cases) {
    // A fresh capture per case, so each refusal's log line is checked on its own.
    LogCapture log;
    QxUnixSocketAddress address(c.spec);
    EXPECT_EQ(c.parses, address.Parse()) << c.spec;
    if (c.parses) {
      EXPECT_EQ(c.path, address.GetPath()) << c.spec;
    } else {
      // The refusal is logged at DEBUG level, quoting the spec exactly as given.
      EXPECT_TRUE(log.Has(std::string("ipc DEBUG UnixSocketAddress::Parse(") + c.spec +
                          ") failed - specifiers 'unix:' or 'local:' were not found"))
          << log.Dump();
    }
  }
}

// "/" plus 106 bytes is 107 path bytes, which fit with their NUL in the 108-byte sun_path. One
// byte more throws ENAMETOOLONG in the system category instead of returning false.
TEST(UnixAddress, PathOf107BytesParsesAnd108Throws) {
  QxUnixSocketAddress fits("local:/" + std::string(106, 'a'));
  EXPECT_TRUE(fits.Parse());
  EXPECT_EQ(107u, std::strlen(fits.GetPath()));
  QxUnixSocketAddress too_long("local:/" + std::string(107, 'a'));
  try {
    too_long.Parse();
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(ENAMETOOLONG, e.code().value());
    EXPECT_EQ(boost::system::system_category(), e.code().category());
  }
}

TEST(UnixAddress, SystemNamesAreBoundedAndShown) {
  // The address is filled from a raw structure, as a kernel would report a peer, instead of being
  // parsed.
  QxUnixSocketAddress address("");
  sockaddr_un raw;
  std::memset(&raw, 0, sizeof(raw));
  raw.sun_family = AF_UNIX;
  std::strcpy(raw.sun_path, "/tmp/peer");
  // The kernel reports the terminating NUL in the length.
  address.SetSockaddr(&raw, 2 + 10);
  // A length of 12 is the family (2) plus "/tmp/peer" (9) plus its NUL (1). The shown path
  // excludes the NUL.
  EXPECT_EQ("local:/tmp/peer", address.GetSpec());
  EXPECT_EQ(std::string("/tmp/peer"), address.GetPath());
  // A length of 2 covers only the family, so the path is empty and the spec is just "local:".
  address.SetSockaddr(&raw, 2);
  EXPECT_EQ("local:", address.GetSpec());
  char big[200] = {};
  // Lengths just past what each class accepts throw rather than truncate.
  EXPECT_THROW(address.SetSockaddr(big, 111), boost::system::system_error);
  QxInetSocketAddress inet("");
  EXPECT_THROW(inet.SetSockaddr(big, 129), boost::system::system_error);
}

// getsockname-style lookup on descriptor -1 fails, returns false, logs a warning, and leaves the
// parsed spec in place.
TEST(UnixAddress, LocalNameOfAClosedDescriptorIsRefusedAndKeepsTheAddress) {
  LogCapture log;
  QxUnixSocketAddress address("local:/tmp/keep");
  ASSERT_TRUE(address.Parse());
  EXPECT_FALSE(address.GetLocalSocketAddress(-1));
  EXPECT_EQ("local:/tmp/keep", address.GetSpec());
  EXPECT_TRUE(log.Has("ipc WARN GetLocalSocketAddress: cannot get local name: ")) << log.Dump();
}

// The inet spec form is port@host. A length of 16 is an IPv4 sockaddr_in. BuildSpec reorders the
// spec to host:port.
TEST(InetAddress, NumericHostsAndPorts) {
  QxInetSocketAddress v4("inet:3000@127.0.0.1");
  ASSERT_TRUE(v4.Parse());
  EXPECT_EQ(QxIpcAddress::kDomainInet, v4.GetDomain());
  EXPECT_EQ(16, v4.GetSockaddrLength());
  EXPECT_EQ("inet:3000@127.0.0.1", v4.GetSpec());
  v4.BuildSpec();
  EXPECT_EQ("inet:127.0.0.1:3000", v4.GetSpec());
  EXPECT_EQ(std::string("127.0.0.1"), v4.GetHost());

  // An empty host resolves to the loopback address.
  QxInetSocketAddress loopback("inet:3001@");
  // The resolver may give either family for the empty host, so both shown forms are accepted.
  ASSERT_TRUE(loopback.Parse());
  loopback.BuildSpec();
  EXPECT_TRUE(loopback.GetSpec() == "inet:127.0.0.1:3001" || loopback.GetSpec() == "inet:[::1]:3001")
      << loopback.GetSpec();
}

// A length of 28 is a sockaddr_in6. The brackets keep the address's colons apart from the port.
TEST(InetAddress, IPv6LoopbackIsShownInBrackets) {
  QxInetSocketAddress v6("inet:3000@::1");
  // Skips where the resolver gives no IPv6 address, instead of failing.
  if (!v6.Parse()) GTEST_SKIP() << "the resolver gives no IPv6 address here";
  EXPECT_EQ(28, v6.GetSockaddrLength());
  EXPECT_EQ(AF_INET6, v6.GetFamily());
  v6.BuildSpec();
  EXPECT_EQ("inet:[::1]:3000", v6.GetSpec());
}

// Depends on the system services database mapping ssh to 22; the test is skipped where the name
// does not resolve.
TEST(InetAddress, ServiceNamesResolveThroughTheServicesDatabase) {
  QxInetSocketAddress address("inet:ssh@127.0.0.1");
  if (!address.Parse()) GTEST_SKIP() << "no services database entry for ssh";
  address.BuildSpec();
  EXPECT_EQ("inet:127.0.0.1:22", address.GetSpec());
}

// Each case lists substrings that must appear in the log in the given order, and others that must
// not appear at all.
TEST(InetAddress, RefusalsAndTheirLogLines) {
  struct Case {
    std::string spec;
    std::vector<std::string> lines;  // expected parts, in the order logged
    std::vector<std::string> absent;
  } cases[] = {
      {"inet:3000", {"ipc ERROR inet parser (inet:3000) failed - separator '@' was not found"}, {}},
      {"inet:@127.0.0.1",
       {"ipc ERROR can`t resolve port number : ", "ipc ERROR inet parser (inet:@127.0.0.1) failed - cannot get port from"},
       {}},
      {"inet:3000@127.0.0.1 x",
       {"ipc ERROR wrong host name '127.0.0.1 x'",
        "ipc ERROR inet parser (inet:3000@127.0.0.1 x) failed - cannot get host from 127.0.0.1 x"},
       {}},
      {"inet:3000@127.0.0.1@x",
       {"ipc ERROR resolve (127.0.0.1@x) failed: ", "failed - cannot get host from 127.0.0.1@x"},
       {}},
      // The port is resolved first: with both bad only the port is reported.
      {"inet:no-such-service-qx@bad host",
       {"ipc ERROR can`t resolve port number no-such-service-qx: ", "cannot get port from no-such-service-qx"},
       {"wrong host name"}},
      {"inet3000@127.0.0.1", {"ipc DEBUG InetSocketAddress::Parse(inet3000@127.0.0.1) failed - specifier 'inet:' was not found"}, {}},
      {"tcp:80", {"ipc DEBUG InetSocketAddress::Parse(tcp:80) failed - specifier 'inet:' was not found"}, {}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    QxInetSocketAddress address(c.spec);
    EXPECT_FALSE(address.Parse()) << c.spec;
    // A refused parse leaves the domain at kDomainNone.
    EXPECT_EQ(QxIpcAddress::kDomainNone, address.GetDomain()) << c.spec;
    const std::vector<std::string> lines = log.Lines();
    std::size_t next = 0;
    for (const std::string& expected : c.lines) {
      while (next < lines.size() && lines[next].find(expected) == std::string::npos) ++next;
      EXPECT_LT(next, lines.size()) << c.spec << ": missing or out of order: " << expected << "\n" << log.Dump();
    }
    // For the case with a bad port and a bad host, the absent host line shows that the host is
    // never checked once the port has failed.
    for (const std::string& unexpected : c.absent) EXPECT_FALSE(log.Has(unexpected)) << c.spec;
  }
}

TEST(InetAddress, EmptyPortLineEndsWithNothingAfterFrom) {
  LogCapture log;
  QxInetSocketAddress address("inet:@127.0.0.1");
  EXPECT_FALSE(address.Parse());
  bool found = false;
  for (const std::string& line : log.Lines()) {
    // Exact equality rather than a substring search, which proves the empty port leaves nothing
    // after "from ".
    found |= line == "ipc ERROR inet parser (inet:@127.0.0.1) failed - cannot get port from ";
  }
  EXPECT_TRUE(found) << log.Dump();
}

TEST(InetAddress, CopiesKeepTheirKind) {
  QxInetSocketAddress original("inet:4000@127.0.0.1");
  ASSERT_TRUE(original.Parse());
  // Clone returns a base pointer whose dynamic type must still be the inet class; otherwise the
  // dynamic_cast to a reference below throws.
  std::unique_ptr<QxIpcAddress> clone = original.Clone();
  EXPECT_EQ(original.GetSpec(), clone->GetSpec());
  EXPECT_EQ(std::string("127.0.0.1"), dynamic_cast<QxInetSocketAddress&>(*clone).GetHost());
  // Constructing from a pointer copies the parsed state, so BuildSpec on the copy gives the
  // host:port form.
  QxInetSocketAddress copy(&original);
  copy.BuildSpec();
  EXPECT_EQ("inet:127.0.0.1:4000", copy.GetSpec());
  QxUnixSocketAddress unix_address("local:/x");
  ASSERT_TRUE(unix_address.Parse());
  // Copying from an address of another kind copies nothing: the spec is empty and the domain is
  // none.
  QxInetSocketAddress wrong_kind(&unix_address);
  EXPECT_EQ("", wrong_kind.GetSpec());
  EXPECT_EQ(QxIpcAddress::kDomainNone, wrong_kind.GetDomain());
  // A null source leaves the address in the same empty state.
  QxUnixSocketAddress from_null(static_cast<const QxIpcAddress*>(nullptr));
  EXPECT_EQ(QxIpcAddress::kDomainNone, from_null.GetDomain());
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
