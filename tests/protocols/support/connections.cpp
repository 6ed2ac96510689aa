// Test helpers of the protocol layer.
#include "protocols/support/connections.h"

#include <sys/socket.h>

#include <stdexcept>

#include "ipc/sessions/qx_pool_persistent_client.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"
#include "ipc/transport/qx_unix_socket.h"

namespace quvex {
namespace test_support {

namespace {

// The process-wide factory singleton. Each connection here uses its runner and its address
// parsing.
ipc::QxIpcFactory& Factory() { return *patterns::QxSingleton<ipc::QxIpcFactory>::Instance(); }

std::shared_ptr<ipc::QxIPC> Adopt(int fd, const std::string& remote_spec) {
  // Wraps an existing descriptor in a QxUnixSocket on the factory's runner, instead of opening a
  // new connection.
  auto connection = std::make_shared<ipc::QxUnixSocket>(Factory().GetRunner());
  connection->Assign(fd);
  // socketpair ends have no address of their own, so both ends get the address built from
  // `remote_spec`.
  connection->SetRemoteAddress(Factory().CreateAddress(remote_spec));
  return connection;
}

}  // namespace

std::pair<std::shared_ptr<ipc::QxIPC>, std::shared_ptr<ipc::QxIPC>> ConnectedPair(
    const std::string& remote_spec) {
  int fds[2];
  // socketpair yields two connected ends without any socket file. Failure throws, so the calling
  // test stops at once.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {Adopt(fds[0], remote_spec), Adopt(fds[1], remote_spec)};
}

std::shared_ptr<ipc::QxClientSession> OpenSession(const std::string& spec,
                                                 const ipc::ConnSettings& settings) {
  auto session = std::make_shared<ipc::QxClientSession>(
      std::make_shared<ipc::QxPersistentClientPoolManager>(&Factory()));
  // The acquire timeout of 20 s is set before Open, so it applies to every exchange on this
  // session.
  session->SetAcquireTimeout(base::QxTimeout(20, base::QxTimeout::Seconds));
  // A failed Open throws, so callers never get a session that did not open.
  if (!session->Open(spec, settings)) throw std::runtime_error("cannot open a session on " + spec);
  return session;
}

std::vector<std::string> LinesContaining(const SyslogCapture& log, const std::string& text) {
  std::vector<std::string> out;
  // A substring match over the captured texts, keeping their order; the result is empty when no
  // line matches.
  for (const std::string& line : log.Texts()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace test_support
}  // namespace quvex
