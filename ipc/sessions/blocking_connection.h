// Connection::BlockingConnection: anything the daemon framework must halt
// while it reloads or stops.
//
// The framework suspends every registered object before a reload or a
// shutdown and resumes it afterwards. The sessions implement it (suspending a
// session holds its borrowers until Resume) and so do the daemon's file
// collectors.
//
// Thread-safety: defined by each implementation.
#ifndef QUVEX_IPC_SESSIONS_BLOCKING_CONNECTION_H_
#define QUVEX_IPC_SESSIONS_BLOCKING_CONNECTION_H_

namespace Connection {

class BlockingConnection {
 public:
  virtual ~BlockingConnection() = default;

  // Halts the object's activity, allowing at most `seconds` for it; true when
  // it has stopped in that time.
  virtual bool Suspend(int seconds) = 0;
  // Lets the object go on after a reload. The result (true when it goes on)
  // is there so that a session, whose own Resume reports one, implements
  // both interfaces with one operation; the framework ignores it.
  virtual bool Resume() = 0;
  // Kept for implementers that need a yes/no query; nothing overrides or
  // calls it.
  virtual bool IsBlocked() { return false; }
};

}  // namespace Connection

#endif  // QUVEX_IPC_SESSIONS_BLOCKING_CONNECTION_H_
