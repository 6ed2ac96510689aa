// The session pool manager's own rules: the connect timeout from the
// environment, address lists on Open and re-Open, connecting to the first
// reachable address.
#include <cstdlib>
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "ipc/sessions/session_pool_manager.h"
#include "sessions/support/log_capture.h"
#include "sessions/support/session_helpers.h"
#include "sessions/support/test_protocol.h"
#include "sessions/support/test_server.h"

namespace quvex {
namespace ipc {
namespace {

using test::LogCapture;

TEST(SessionPoolManagerTest, ConnectTimeoutComesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* text;
  };
  const Case cases[] = {
      {nullptr, " 10 s"}, {"3", " 3 s"}, {"-1", "inf"},
      {"abc", "0 ms"},    {"12s", " 12 s"},
  };
  const char* saved = std::getenv("QX_CONNECT_TIMEOUT");
  const std::string kept = saved ? saved : "";
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("QX_CONNECT_TIMEOUT");
    } else {
      ::setenv("QX_CONNECT_TIMEOUT", c.value, 1);
    }
    EXPECT_EQ(c.text, ConnectTimeoutFromEnvironment().ToString())
        << (c.value ? c.value : "unset");
  }
  if (saved) {
    ::setenv("QX_CONNECT_TIMEOUT", kept.c_str(), 1);
  } else {
    ::unsetenv("QX_CONNECT_TIMEOUT");
  }
}

// Sessions with minimum 0 make no connection, so any address will do.
class AddressListTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Start(); }

  std::string Addresses(const std::list<std::string>& specs) {
    if (!m_client.session) {
      m_client = test::OpenClientSession(specs.front(), ConnSettings(0, 0, 0));
    }
    m_client.session->Open(specs, ConnSettings(0, 0, 0), nullptr);
    return m_client.pool->AddressesToString();
  }

  test::ClientSession m_client;
};

TEST_F(AddressListTest, AdjacentDuplicatesAreDropped) {
  EXPECT_EQ("local:/a, local:/b, local:/a",
            Addresses({"local:/a", "local:/a", "local:/b", "local:/a"}));
}

TEST_F(AddressListTest, ReopeningKeepsListedAddressesAndMergesNewOnes) {
  Addresses({"local:/a", "local:/b"});
  EXPECT_EQ("local:/b, local:/c", Addresses({"local:/b", "local:/c"}));
  Addresses({"local:/b", "local:/d"});
  // Each new address goes before the first kept one that sorts after it.
  EXPECT_EQ("local:/a, local:/c, local:/d",
            Addresses({"local:/d", "local:/a", "local:/c"}));
  EXPECT_EQ("local:/a, local:/c, local:/d",
            Addresses({"local:/a", "local:/c", "local:/d"}));
}

TEST(SessionPoolConnectTest, UsesTheFirstAddressThatAccepts) {
  base::IpcLog().SetLevel(base::kLogDebug);
  LogCapture::Start();
  test::TestServer server(8195);
  test::TempDir dir;
  const std::string missing = "local:" + dir.Path() + "/nobody.sock";
  auto client = test::OpenClientSession(missing, ConnSettings(1, 0, 0));
  // Nothing listens there: Open still succeeds, without a connection.
  EXPECT_TRUE(LogCapture::Contains("CreateDonorPool:attempt to create "
                                   "connection to " + missing + " failed: "));
  EXPECT_TRUE(LogCapture::Contains(": can stop on first error"));
  EXPECT_EQ(0, client.pool->TotalConnections());

  // Listed first, the address where nobody listens is tried first.
  auto both = test::OpenClientSession(missing, ConnSettings(0, 0, 0));
  both.session->Close();
  both.session->Open(std::list<std::string>{missing, server.Spec()},
                     ConnSettings(1, 0, 0), nullptr);
  ASSERT_EQ(missing + ", " + server.Spec(), both.pool->AddressesToString());
  test::TestProtocol protocol(8195, "found");
  EXPECT_TRUE(both.session->Execute(&protocol, test::DeadlineIn(10000)));
  EXPECT_EQ("re:found", protocol.Reply());
  EXPECT_TRUE(LogCapture::Contains(
      "Pool::CreateClientConnection - cannot create connection to " + missing +
      " because "));
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
