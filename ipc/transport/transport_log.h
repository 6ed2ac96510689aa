// Level-tested logging into the IPC channel for the transport's own files.
//
// The text is built only when the level is enabled, so a disabled line costs
// one comparison. Thread-safety: as LogClass (any thread).
#ifndef QUVEX_IPC_TRANSPORT_TRANSPORT_LOG_H_
#define QUVEX_IPC_TRANSPORT_TRANSPORT_LOG_H_

#include <string>
#include <utility>

#include "base/qx_log.h"

namespace quvex {
namespace ipc {

// Writes build() at `level` on the "ipc" channel when that level is enabled.
template <class BuildText>
inline void IpcLogAt(int level, BuildText&& build) {
  base::LogClass& log = base::IpcLog();
  if (log.IsEnabled(level)) {
    const std::string text = std::forward<BuildText>(build)();
    log.Write(level, text.c_str());
  }
}

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_TRANSPORT_TRANSPORT_LOG_H_
