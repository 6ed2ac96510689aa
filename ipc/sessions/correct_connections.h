// IfCorrectConnections: changing the wanted number of pooled connections of a
// client session from outside.
//
// Thread-safety: implementations forward to their pool, which locks.
#ifndef QUVEX_IPC_SESSIONS_CORRECT_CONNECTIONS_H_
#define QUVEX_IPC_SESSIONS_CORRECT_CONNECTIONS_H_

namespace quvex {
namespace ipc {

class IfCorrectConnections {
 public:
  virtual ~IfCorrectConnections() = default;

  // The pool aims at `count` connections from its next maintain pass on.
  virtual void CorrectConnectionsNum(int count) = 0;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_CORRECT_CONNECTIONS_H_
