// Timeout: a bounded wait until one descriptor is readable or writable that
// keeps a pool thread pausable.
//
// The limit is an absolute end time in whole seconds (UTC). When a pool is
// given, the wait polls in one-second slices and runs the pool's pause check
// (BaseThreadsPool::PauseIfBlocked) after every empty slice, so a worker
// waiting here can be held for a reload like a worker inside an IPC wait; time
// spent held does not count against the limit. Every pool thread record owns
// one Timeout (end time 0), which the pool never uses.
//
// Thread-safety: no lock; an object belongs to one thread. The pause check may
// hold the calling thread, or end it by throwing QxThreadExitException, which
// passes through BlockForRead and BlockForWrite.
#ifndef QUVEX_FRAMEWORK_DESCRIPTOR_TIMEOUT_H_
#define QUVEX_FRAMEWORK_DESCRIPTOR_TIMEOUT_H_

#include <ctime>

#include "base/timeout_if.h"

class Timeout : public TimeoutIf {
 public:
  // end: the end of the limit in seconds since 1970; seconds: its nominal
  // length, used only in messages.
  Timeout(time_t end, int seconds);
  ~Timeout() override;

  // True when fd became readable in time. On timeout: ERROR on Log "timeout
  // error for read (timeout = <m_seconds> sec)", false; on failure: ERROR
  // "BlockForRead:: error in select: <strerror>", false. pool is null or the
  // calling thread's pool.
  bool BlockForRead(int fd, BaseThreadsPool* pool) override;
  // The same for writability ("... for write ...", "BlockForWrite:: ...").
  bool BlockForWrite(int fd, BaseThreadsPool* pool) override;
  // m_end minus now, in seconds; 0 once the end has passed.
  int SecondsLeft() override;

 private:
  bool Block(int fd, BaseThreadsPool* pool, bool read);

  time_t m_end;
  int m_seconds;
};

// The wait behind BlockForRead/BlockForWrite: > 0 ready, 0 timed out, -1
// failed (errno as poll left it; "readable_timeo: fd<0" or
// "writable_timeo: fd<0" logged for a negative fd). With a pool: slices of one
// second, the pause check after each empty one, `seconds` slices in all
// (negative: without end; 0: one poll that does not wait). Without a pool: one
// poll of `seconds` (negative: without limit). EINTR repeats the poll.
int WaitDescriptor(int fd, int seconds, BaseThreadsPool* pool, bool read);

#endif  // QUVEX_FRAMEWORK_DESCRIPTOR_TIMEOUT_H_
