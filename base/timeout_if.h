// TimeoutIf: the framework's wait-with-timeout interface, as the base and
// transport layers see it.
//
// The descriptor helpers accept an optional TimeoutIf to wait, before each
// read or write, until the descriptor is ready; the transport's TCP connect
// reads the seconds left from one. The only implementation (Timeout) belongs
// to the daemon framework, which lives above these layers, so only the
// interface is declared here.
//
// Thread-safety: an implementation belongs to one thread.
#ifndef QUVEX_BASE_TIMEOUT_IF_H_
#define QUVEX_BASE_TIMEOUT_IF_H_

// The framework's thread pool; handed through the waits unchanged.
class BaseThreadsPool;

class TimeoutIf {
 public:
  virtual ~TimeoutIf() = default;

  // True when fd became readable within the time held by the object; false
  // (logged at ERROR by the implementation) on timeout or error. pool is null
  // or the calling thread's pool.
  virtual bool BlockForRead(int fd, BaseThreadsPool* pool) = 0;
  // The same for writability.
  virtual bool BlockForWrite(int fd, BaseThreadsPool* pool) = 0;
  // Whole seconds left until the object's deadline, never below 0.
  virtual int SecondsLeft() = 0;
};

#endif  // QUVEX_BASE_TIMEOUT_IF_H_
