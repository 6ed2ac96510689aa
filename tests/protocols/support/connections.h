// Test helpers of the protocol layer: a connected socket pair wrapped as
// transport connections, a client session opened the way the balanced set
// opens its sessions, and a search in captured log lines.
//
// Thread-safety: the helpers use only their arguments.
#ifndef QUVEX_TESTS_PROTOCOLS_SUPPORT_CONNECTIONS_H_
#define QUVEX_TESTS_PROTOCOLS_SUPPORT_CONNECTIONS_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/support/log_capture.h"
#include "ipc/sessions/conn_settings.h"
#include "ipc/sessions/qx_client_session.h"
#include "ipc/transport/qx_ipc.h"

namespace quvex {
namespace test_support {

// Two connected ends of a UNIX-domain socket pair, each with the remote address
// `remote_spec` (whose kind decides, for instance, the scan protocol's name-only
// choice) and an empty local address.
std::pair<std::shared_ptr<ipc::QxIPC>, std::shared_ptr<ipc::QxIPC>> ConnectedPair(
    const std::string& remote_spec = "local:/nowhere");

// A client session of its own (persistent pool on the process's factory) opened
// on the address spec, as the balanced set makes them.
std::shared_ptr<ipc::QxClientSession> OpenSession(
    const std::string& spec, const ipc::ConnSettings& settings = ipc::ConnSettings(1, 0, 60, false));

// The captured log lines that contain `text`.
std::vector<std::string> LinesContaining(const SyslogCapture& log, const std::string& text);
inline bool HasLine(const SyslogCapture& log, const std::string& text) {
  return !LinesContaining(log, text).empty();
}

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_PROTOCOLS_SUPPORT_CONNECTIONS_H_
