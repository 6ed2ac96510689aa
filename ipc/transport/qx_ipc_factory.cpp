// The IPC factory.
#include "ipc/transport/qx_ipc_factory.h"

#include <signal.h>

#include "base/qx_exception.h"
#include "ipc/transport/qx_inet_socket.h"
#include "ipc/transport/qx_unix_socket.h"
#include "ipc/transport/transport_log.h"

namespace quvex {
namespace ipc {

using base::kLogDebug;
using base::kLogError;
using base::QxException;
using base::QxParameterError;

namespace {

// A peer that closes must show as a failed write, never as the end of the
// process. An action the program chose itself (ignore, or a handler) stays.
void IgnoreSigpipeIfDefault() {
  // When the query itself fails, the disposition is left alone.
  struct sigaction current;
  // With SA_SIGINFO set, sa_handler and sa_sigaction overlap, so SIG_DFL in sa_handler could
  // really be a handler; that case is left alone too.
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
      !(current.sa_flags & SA_SIGINFO)) {
    // Zero-initialised so that sa_flags is 0 and no earlier flag carries over.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
}

}  // namespace

QxIpcFactory::QxIpcFactory() {
  IgnoreSigpipeIfDefault();
  // This one runner is handed to every connection that CreateIpc makes.
  m_runner = io_service_runner_t::Make();
}

QxIpcAddressPtr QxIpcFactory::CreateAddress(const std::string& spec) {
  // The UNIX parse is tried first, so a spec that both parsers would accept becomes a UNIX
  // address.
  if (spec.empty() || spec == QxIPC::kNoAddress) return nullptr;
  IpcLogAt(kLogDebug, [&] { return "CreateAddress: creating ipc address by spec=" + spec + " ..."; });
  std::shared_ptr<QxUnixSocketAddress> unix_address = std::make_shared<QxUnixSocketAddress>(spec);
  if (unix_address->Parse()) return unix_address;
  IpcLogAt(kLogDebug, [] { return std::string("CreateAddress:   this is not an unix address"); });
  std::shared_ptr<QxInetSocketAddress> inet_address = std::make_shared<QxInetSocketAddress>(spec);
  if (inet_address->Parse()) return inet_address;
  IpcLogAt(kLogDebug, [] { return std::string("CreateAddress: this is not an inet address"); });
  return nullptr;
}

QxIPCPtr QxIpcFactory::CreateIpc(const std::string& localSpec, const std::string& remoteSpec) {
  IpcLogAt(kLogDebug, [&] {
    return "IPC factory: creating ipc by spec { local=" + localSpec + ", remote=" + remoteSpec + " }";
  });
  // A side that fails to parse stays null. When both are null, the pointer overload logs the
  // refusal and returns null.
  QxIpcAddressPtr remote = CreateAddress(remoteSpec);
  QxIpcAddressPtr local = CreateAddress(localSpec);
  return CreateIpc(local, remote);
}

QxIPCPtr QxIpcFactory::CreateIpc(const QxIpcAddress& local, const QxIpcAddress& remote) {
  IpcLogAt(kLogDebug, [&] {
    return "IPC factory: creating ipc by addr { local=" + local.ToString() + ", remote=" + remote.ToString() + " }";
  });
  // The connection gets its own copies, so later changes by the caller to its address objects do
  // not reach it. Any empty-address fill-in lands in these copies only.
  QxIpcAddressPtr local_copy(local.Clone());
  QxIpcAddressPtr remote_copy(remote.Clone());
  return CreateIpc(local_copy, remote_copy);
}

QxIPCPtr QxIpcFactory::CreateIpc(QxIpcAddressPtr& local, QxIpcAddressPtr& remote) {
  // Only QxException and types derived from it are caught. Any other exception, such as an
  // allocation failure in make_shared, still leaves this method.
  try {
    if (!local && !remote) throw QxParameterError("local and remote addresses", "not defined");
    if (local && remote && local->GetDomain() != remote->GetDomain()) {
      throw QxException("local and remote address have different protocols families");
    }
    // The remote side decides the domain. For example, a null remote and a UNIX local give a UNIX
    // socket.
    const int domain = remote ? remote->GetDomain() : local->GetDomain();
    std::shared_ptr<QxIPC> connection;
    if (domain == QxIpcAddress::kDomainUnix) {
      connection = std::make_shared<QxUnixSocket>(m_runner);
      // The parameters are references, so the empty address also replaces the caller's null
      // pointer.
      if (!local) local = std::make_shared<QxUnixSocketAddress>("");
      if (!remote) remote = std::make_shared<QxUnixSocketAddress>("");
    } else if (domain == QxIpcAddress::kDomainInet) {
      connection = std::make_shared<QxInetSocket>(m_runner);
      if (!local) local = std::make_shared<QxInetSocketAddress>("");
      if (!remote) remote = std::make_shared<QxInetSocketAddress>("");
    } else {
      throw QxException("Unknown address domain");
    }
    // The socket is only configured here. Creating, connecting or listening is left to the caller.
    connection->SetLocalAddress(local);
    connection->SetRemoteAddress(remote);
    return connection;
  } catch (const QxException& e) {
    IpcLogAt(kLogError, [&] { return std::string("IPC factory: ") + e.what(); });
    return nullptr;
  }
}

}  // namespace ipc
}  // namespace quvex
