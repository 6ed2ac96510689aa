// The session interfaces: what callers see of a session.
//
// A session runs one protocol exchange per Execute against a list of peers,
// over connections that its pool manager keeps. Open initialises the pool on
// an address list ("local:"/"unix:" paths, "inet:port@host", or "pid:" +
// pid-file path) and starts its maintain thread; Suspend holds new borrowers
// until Resume; Close closes the pool (Open may start it again).
//
// Thread-safety: any number of threads may call Execute at once; the
// lifecycle operations may run concurrently with them.
#ifndef QUVEX_IPC_SESSIONS_SESSION_H_
#define QUVEX_IPC_SESSIONS_SESSION_H_

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/qx_time.h"
#include "base/qx_timeout.h"
#include "ipc/sessions/conn_settings.h"

namespace quvex {
namespace base {
class QxTimedOut;
}  // namespace base

namespace ipc {

class QxIPC;
class QxProtocol;
class QxServerProtocol;

class QxIfSession {
 public:
  virtual ~QxIfSession() = default;

  // Opens (or, when open, re-initialises) the session on one address spec.
  // Returns true; throws on failure.
  virtual bool Open(const std::string& spec, const ConnSettings& settings) = 0;
  // The same on a list of specs; "pid:" specs are expanded, and `expanded`
  // (when given) receives the resulting address list.
  virtual bool Open(const std::list<std::string>& specs,
                    const ConnSettings& settings,
                    std::vector<std::string>* expanded = nullptr) = 0;
  virtual bool Suspend() = 0;
  virtual bool Resume() = 0;
  // Closes the pool and waits until no Execute runs any more.
  virtual bool Close() = 0;
  // Runs one exchange of the protocol (not owned) on a pooled connection,
  // within the deadline. True after a complete exchange, false when the
  // exchange itself failed (protocol error); every other failure throws.
  virtual bool Execute(QxProtocol* protocol, const base::QxTime& deadline) = 0;
  // Appends the pool's statistics block to the file, when statistics are on.
  virtual void AppendStatistics(const std::string& path) = 0;
  // Gives a connection back through the current state.
  virtual void ReleaseConnection(std::shared_ptr<QxIPC> connection) = 0;

 protected:
  // The session kind's part of an exchange, run on the borrowed connection.
  virtual bool _Execute(QxProtocol* protocol,
                        std::shared_ptr<QxIPC> connection,
                        const base::QxDeadline& deadline) = 0;
  // Checks the protocol before anything else happens; throws to refuse it.
  virtual void process(QxProtocol* protocol) = 0;
  virtual const base::QxTimeout& GetExecuteTimeout() = 0;
  virtual base::QxTimeout GetAcquireTimeout() = 0;
  // Reaction to a timed-out acquisition; must end by throwing.
  virtual void OnAcquireTimeout(const base::QxTimedOut& timedOut) = 0;
};

class QxIfClientSession : public virtual QxIfSession {};

class QxIfServerSession : public virtual QxIfSession {
 public:
  // Files the protocol (not owned) under its id; false when the id is taken.
  virtual bool Register(QxServerProtocol* protocol) = 0;
  // Removes the protocol's id; false when it was not registered.
  virtual bool Deregister(QxServerProtocol* protocol) = 0;
  // Asks the thread with this id to stop waiting for a connection.
  virtual bool CancelThread(unsigned long threadId) = 0;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_SESSION_H_
