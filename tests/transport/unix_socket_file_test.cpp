// Socket files of UNIX-domain servers: a dead one is replaced, anything else
// at the path (a live listener, a regular file, a symlink, a successor's
// socket) is left alone.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/qx_exception.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_unix_socket.h"
#include "transport/support/transport_fixtures.h"

namespace quvex {
namespace ipc {
namespace {

using base::QxSystemError;
using transport_test::Factory;
using transport_test::LogCapture;
using transport_test::TempDir;

// Builds the connection from the factory with "local:"+path as the first address, and marks it
// server-side so that Create binds and listens at the path.
std::shared_ptr<QxUnixSocket> ServerAt(const std::string& path) {
  std::shared_ptr<QxUnixSocket> server =
      std::dynamic_pointer_cast<QxUnixSocket>(Factory()->CreateIpc("local:" + path, ""));
  server->SetServerSide(true);
  return server;
}

ino_t InodeOf(const std::string& path) {
  struct stat info;
  // lstat reports the link itself for a symlink, not its target; 0 stands for a missing path.
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Create() must fail with EADDRINUSE and leave the path as it was.
void ExpectRefusedAndUntouched(const std::string& path) {
  // Comparing inodes before and after catches a path that Create removed or replaced with another
  // file.
  const ino_t before = InodeOf(path);
  std::shared_ptr<QxUnixSocket> server = ServerAt(path);
  try {
    server->Create();
    ADD_FAILURE() << "bound over " << path;
  } catch (const QxSystemError& e) {
    EXPECT_EQ(EADDRINUSE, e.GetErrno()) << e.what();
    // find must return 0, so the message has to start with this prefix.
    EXPECT_EQ(0u, std::string(e.what()).find("UnixSocket::Create: [98] ")) << e.what();
  }
  // -1 shows that the failed Create kept no open descriptor.
  EXPECT_EQ(-1, server->GetHandle());
  server.reset();  // the destructor must not remove what it did not bind
  EXPECT_EQ(before, InodeOf(path));
}

TEST(UnixSocketFile, DeadFileIsReplacedAndGetsMode0770) {
  TempDir dir;
  const std::string path = dir / "dead";
  transport_test::MakeDeadSocketFile(path);
  // Setting 0600 first means the 0770 check proves that Create set the mode itself.
  ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
  LogCapture log;
  std::shared_ptr<QxUnixSocket> server = ServerAt(path);
  ASSERT_TRUE(server->Create());
  EXPECT_TRUE(server->IsBound());
  struct stat info;
  ASSERT_EQ(0, ::lstat(path.c_str(), &info));
  EXPECT_EQ(0770u, info.st_mode & 0777);
  // Together these three lines trace the path taken: a refused probe connection, the warning, then
  // removal and bind.
  EXPECT_TRUE(log.Has(" stalled socket has been detected (QxSocket::Connect: [111] ")) << log.Dump();
  EXPECT_TRUE(log.Has("ipc WARN UnixSocket::Create a listening connection (fd->")) << log.Dump();
  EXPECT_TRUE(log.Has(" stalled socket has been removed and binded")) << log.Dump();
  // Close twice: the file goes once, nothing else happens the second time.
  server->Close();
  // The first Close removes the file; the second must not fail or change anything.
  EXPECT_NE(0, ::access(path.c_str(), F_OK));
  server->Close();
  EXPECT_FALSE(server->IsBound());
}

TEST(UnixSocketFile, LiveListenerIsLeftAlone) {
  TempDir dir;
  const std::string path = dir / "live";
  // The listener stays alive for the whole test, so Create's probe connection succeeds and waits
  // in the backlog without an accept.
  transport_test::Fd listener = transport_test::ListenUnix(path);
  LogCapture log;
  ExpectRefusedAndUntouched(path);
  EXPECT_TRUE(log.Has(" successfully connected so somebody uses this socket")) << log.Dump();
  EXPECT_TRUE(log.Has(" - somebody uses this socket")) << log.Dump();
  EXPECT_TRUE(log.Has("failed: UnixSocket::Create: [98] ")) << log.Dump();
  // The listener still takes clients.
  QxIPCPtr client = Factory()->CreateIpc("", "local:" + path);
  EXPECT_TRUE(client->Connect(QxTimeout(5, QxTimeout::Seconds)));
}

TEST(UnixSocketFile, RegularFileIsLeftAlone) {
  TempDir dir;
  const std::string path = dir / "regular";
  // The temporary stream is flushed and closed at the end of this statement, before Create runs.
  std::ofstream(path) << "precious";
  ExpectRefusedAndUntouched(path);
  std::ifstream in(path);
  std::string text;
  in >> text;
  EXPECT_EQ("precious", text);
}

TEST(UnixSocketFile, SymlinkToADeadSocketIsLeftAlone) {
  TempDir dir;
  const std::string target = dir / "target";
  const std::string link = dir / "link";
  transport_test::MakeDeadSocketFile(target);
  // The link points at a dead socket, yet Create must still refuse it; the checks below show that
  // both the link and the target survive.
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  ExpectRefusedAndUntouched(link);
  struct stat info;
  ASSERT_EQ(0, ::lstat(link.c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(0, ::lstat(target.c_str(), &info));
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
}

TEST(UnixSocketFile, MissingDirectoryReportsTheBindError) {
  TempDir dir;
  LogCapture log;
  // None of the nested directories exist, so bind fails, and no removal step may be logged.
  std::shared_ptr<QxUnixSocket> server = ServerAt(dir / "no/such/dir/s");
  try {
    server->Create();
    FAIL();
  } catch (const QxSystemError& e) {
    EXPECT_EQ(ENOENT, e.GetErrno());
  }
  EXPECT_FALSE(log.Has("stalled socket has been removed")) << log.Dump();
}

TEST(UnixSocketFile, ASuccessorsSocketIsNotRemoved) {
  TempDir dir;
  const std::string path = dir / "s";
  std::shared_ptr<QxUnixSocket> server = ServerAt(path);
  ASSERT_TRUE(server->Create());
  // Somebody removes our file and puts a socket of their own there.
  ASSERT_EQ(0, ::unlink(path.c_str()));
  transport_test::Fd successor = transport_test::ListenUnix(path);
  const ino_t theirs = InodeOf(path);
  server->Close();
  EXPECT_EQ(theirs, InodeOf(path));
}

TEST(UnixSocketFile, DestroyingABoundConnectionRemovesItsFile) {
  TempDir dir;
  const std::string path = dir / "s";
  {
    std::shared_ptr<QxUnixSocket> server = ServerAt(path);
    ASSERT_TRUE(server->Create());
    EXPECT_EQ(0, ::access(path.c_str(), F_OK));
  }
  EXPECT_NE(0, ::access(path.c_str(), F_OK));
}

TEST(UnixSocketFile, ClientConnectionsBindNothing) {
  TempDir dir;
  const std::string path = dir / "s";
  transport_test::Fd listener = transport_test::ListenUnix(path);
  // An empty first address gives an unbound client, whose local address spec is just "local:".
  std::shared_ptr<QxUnixSocket> client =
      std::dynamic_pointer_cast<QxUnixSocket>(Factory()->CreateIpc("", "local:" + path));
  ASSERT_TRUE(client->Connect(QxTimeout(5, QxTimeout::Seconds)));
  EXPECT_FALSE(client->IsBound());
  EXPECT_EQ("local:", client->GetLocalAddress()->GetSpec());
  client->Close();
  // The client's Close leaves the listener's file in place.
  EXPECT_EQ(0, ::access(path.c_str(), F_OK));
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
