// Logging helpers of the sessions layer (private to ipc/sessions).
//
// Every line of the sessions and pools goes to the "ipc" channel, and its
// text is built only when the channel admits the level:
//   QX_IPC_LOG(base::kLogDebug, "Pool::Wakeup()");
#ifndef QUVEX_IPC_SESSIONS_IPC_LOG_H_
#define QUVEX_IPC_SESSIONS_IPC_LOG_H_

#include <string>

#include "base/qx_log.h"

namespace quvex {
namespace ipc {

inline void WriteIpcLine(int level, const std::string& text) {
  base::IpcLog().Write(level, text.c_str());
}

}  // namespace ipc
}  // namespace quvex

#define QX_IPC_LOG(level, text)                                 \
  do {                                                          \
    if (::quvex::base::IpcLog().IsEnabled(level)) {             \
      ::quvex::ipc::WriteIpcLine((level), std::string() + text); \
    }                                                           \
  } while (false)

#endif  // QUVEX_IPC_SESSIONS_IPC_LOG_H_
