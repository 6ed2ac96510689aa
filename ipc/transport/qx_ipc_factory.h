// QxIpcFactory: the process-wide creator of addresses and connections, and
// the owner of the process's only I/O runner.
//
// Reached through QxSingleton<QxIpcFactory>::Instance(); creating it starts
// the runner thread, which serves every connection of the process until the
// process ends. Creating it also makes sure that a write to a peer that has
// closed can never end the process: SIGPIPE is ignored when it still has its
// default action.
//
// CreateAddress: "" and "*" give null silently; otherwise a UNIX address, a
// TCP address, or null after DEBUG lines. CreateIpc: a new connection (not
// yet created, connected or listening) with both addresses set, a missing
// side getting an empty address of the same family; a refused request
// (no address at all, two families, an unknown domain, any QxException) is
// logged at ERROR as "IPC factory: " + reason and gives null, never a throw.
//
// Thread-safety: no mutable state after construction; safe for concurrent use.
#ifndef QUVEX_IPC_TRANSPORT_QX_IPC_FACTORY_H_
#define QUVEX_IPC_TRANSPORT_QX_IPC_FACTORY_H_

#include <memory>
#include <string>

#include "ipc/transport/io_service_runner.h"
#include "ipc/transport/qx_ipc.h"
#include "ipc/transport/qx_ipc_address.h"
#include "ipc/transport/qx_singleton.h"

namespace quvex {
namespace ipc {

class QxIpcFactory {
 public:
  QxIpcFactory();
  QxIpcFactory(const QxIpcFactory&) = delete;
  QxIpcFactory& operator=(const QxIpcFactory&) = delete;

  QxIpcAddressPtr CreateAddress(const std::string& spec);
  QxIPCPtr CreateIpc(const std::string& localSpec, const std::string& remoteSpec);
  // Clones both addresses.
  QxIPCPtr CreateIpc(const QxIpcAddress& local, const QxIpcAddress& remote);
  // A null side is replaced, in the caller's own pointer, by the empty
  // address that the connection receives.
  QxIPCPtr CreateIpc(QxIpcAddressPtr& local, QxIpcAddressPtr& remote);

  const std::shared_ptr<io_service_runner_t>& GetRunner() const { return m_runner; }

 private:
  std::shared_ptr<io_service_runner_t> m_runner;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_QX_IPC_FACTORY_H_
