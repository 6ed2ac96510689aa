// SelectReady: one poll over a pool's descriptors.
//
// The maintain thread of a persistent pool waits, with a single poll(), on
// its control pipe and on every pooled connection at once, and handles the
// first entry that became ready. This is the only place where a pool blocks
// on its connections.
//
// Thread-safety: SelectReady keeps no state and takes no lock; the list
// belongs to the caller, who builds it under the pools' locks and releases
// them before the wait. The entries' shared pointers keep their connections
// alive during the wait.
#ifndef QUVEX_IPC_SESSIONS_QX_READY_H_
#define QUVEX_IPC_SESSIONS_QX_READY_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "base/qx_timeout.h"

namespace quvex {
namespace ipc {

class QxIPC;

// One descriptor to wait on. The first three fields follow struct pollfd.
struct QxEventEntry {
  int fd;
  short events;    // poll(2) bits to wait for
  short revents;   // 0 when added; set by SelectReady for the reported entry
  std::shared_ptr<QxIPC> connection;  // empty for the control pipe
};

typedef std::vector<QxEventEntry> QxEventList;

// Returned by SelectReady when the timeout passed.
constexpr std::size_t kSelectTimedOut = static_cast<std::size_t>(-1);

// Index of the first ready entry in list order (its revents is filled in; the
// others are left alone even when ready too, so the earliest entry wins), or
// kSelectTimedOut. A positive-infinity duration waits without limit; a
// duration below one millisecond polls without waiting; a signal restarts the
// wait with the full timeout.
// Throws QxParameterError ("::SelectReady", "connections for waiting") for an
// empty list, QxSystemError ("multiplexor fails") when poll fails, QxException
// when poll reports readiness that no entry carries.
std::size_t SelectReady(QxEventList& list,
                        const base::timeout_duration_t& timeout);

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_QX_READY_H_
