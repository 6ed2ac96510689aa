// The connection base: its one-line description, address texts, idle expiry
// and the connection errors.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "ipc/transport/qx_ipc.h"
#include "ipc/transport/qx_ipc_error.h"
#include "transport/support/transport_fixtures.h"

namespace quvex {
namespace ipc {
namespace {

// A connection with a settable handle and nothing behind it.
class StubConnection : public QxIPC {
 public:
  // The base takes the runner of the shared test factory; every override here does nothing, so
  // only the base's own state is exercised.
  StubConnection() : QxIPC(transport_test::Factory()->GetRunner()) {}
  bool Create() override { return false; }
  bool Connect(const QxTimeout&) override { return false; }
  void Listen(int) override {}
  std::shared_ptr<QxIPC> Accept(int, const QxTimeout&) override { return nullptr; }
  void Send(boost::asio::const_buffer, const QxTimeout&) override {}
  void Receive(boost::asio::mutable_buffer, const QxTimeout&) override {}
  bool SendFile(const char*, int, int, const QxTimeout&) override { return false; }
  bool SendOpenFile(int, int, int, const QxTimeout&) override { return false; }
  void Close() override {}
  // m_handle is set directly by the tests; its default of -1 is shown as "fd->invalid" in
  // ToString.
  int GetHandle() const override { return m_handle; }
  std::shared_ptr<QxIPC> NewConnection() override { return nullptr; }
  int m_handle = -1;
};

// An empty spec is left unparsed, and such an address reads "*" (local->* below); a non-empty spec
// is parsed so that its text shows.
QxIpcAddressPtr Unix(const std::string& spec) {
  auto address = std::make_shared<QxUnixSocketAddress>(spec);
  if (!spec.empty()) address->Parse();
  return address;
}

TEST(ConnectionText, ShowsFlagsHandleAndAddresses) {
  StubConnection connection;
  // With no addresses set, ToString leaves the address parts out and both spec getters give "*".
  EXPECT_EQ("connection (fd->invalid)", connection.ToString());
  EXPECT_EQ("*", connection.GetLocalSpec());
  EXPECT_EQ("*", connection.GetRemoteSpec());
  connection.SetListening(true);
  EXPECT_EQ("a listening connection (fd->invalid)", connection.ToString());
  connection.SetListening(false);

  connection.SetLocalAddress(Unix(""));
  connection.SetRemoteAddress(Unix("local:/var/quvex/ipc/.agent"));
  EXPECT_EQ("connection (fd->invalid, local->*, server->local:/var/quvex/ipc/.agent)", connection.ToString());
  connection.m_handle = 7;
  connection.SetServerSide(true);
  // The same remote address is labelled "server->" while the connection is client side, and
  // "client->" once SetServerSide(true) is called.
  EXPECT_EQ("connection (fd->7, local->*, client->local:/var/quvex/ipc/.agent)", connection.ToString());
  EXPECT_TRUE(connection.IsServerSide());
  EXPECT_FALSE(connection.IsClientSide());
}

TEST(ConnectionExpiry, PermanentConnectionsNeverExpire) {
  StubConnection connection;
  EXPECT_TRUE(connection.GetExpiry().IsUndefined());
  connection.SetExpiry(30);
  // SetExpiry takes seconds: 30 leaves between 28000 and 30000 ms, and the 2 s of slack covers a
  // slow run. A negative value clears the expiry again.
  const int left_ms = connection.GetExpiry().TimeLeft().AsUnit(QxTimeout::Milliseconds);
  EXPECT_GT(left_ms, 28000);
  EXPECT_LE(left_ms, 30000);
  connection.SetExpiry(-1);
  EXPECT_TRUE(connection.GetExpiry().IsUndefined());

  StubConnection permanent;
  permanent.SetPermanent();
  // A permanent connection ignores SetExpiry, so its expiry stays undefined.
  permanent.SetExpiry(30);
  EXPECT_TRUE(permanent.IsPermanent());
  EXPECT_TRUE(permanent.GetExpiry().IsUndefined());
}

TEST(ConnectionErrors, MessagesRunTogetherWithoutSeparators) {
  StubConnection connection;
  // QxIpcError joins the place, the connection's ToString and the message with nothing between
  // them; a null connection drops the middle part.
  EXPECT_STREQ("Socket::Connectconnection (fd->invalid)cannot get remote address",
               QxIpcError("Socket::Connect", &connection, "cannot get remote address").what());
  EXPECT_STREQ("Socket::Connectcannot get remote address",
               QxIpcError("Socket::Connect", nullptr, "cannot get remote address").what());
  try {
    // It is caught as QxIpcErrorClosed because the peer-closed error derives from it, and its text
    // is still the plain "ab".
    throw QxIpcErrorClosedByPeer("a", nullptr, "b");
  } catch (const QxIpcErrorClosed& e) {
    EXPECT_STREQ("ab", e.what());
  }
  try {
    // Any spaces come only from the callers' own strings; the closed error is also a
    // base::QxException.
    throw QxIpcErrorClosed("Socket::WaitReadable for ", &connection, "- closed");
  } catch (const base::QxException& e) {
    EXPECT_STREQ("Socket::WaitReadable for connection (fd->invalid)- closed", e.what());
  }
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
