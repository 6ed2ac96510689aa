// Telling a forked child from the process it was forked from.
//
// fork() copies every object of the process but only the thread that called
// it. An object that owns threads, or whose locks and waits other threads use,
// is therefore unusable in the child whenever it was in use in the parent: its
// threads are gone, a lock may be held by a thread that does not exist, a
// condition may count waiters that never return, and its descriptors are
// shared with the parent. Such an object claims the process that opens it
// (ProcessClaim) and, in a child, refuses to work and is torn down without
// touching any of that state.
//
// ForkGeneration is 0 in a process started by exec and one more in the child
// of every fork than in its parent (counted by a fork hook that is installed
// on the first call, so before any object can have recorded a generation).
//
// Thread-safety: ForkGeneration and every ProcessClaim operation are lock-free
// and safe for concurrent use.
#ifndef QUVEX_BASE_QX_FORK_H_
#define QUVEX_BASE_QX_FORK_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace quvex {
namespace base {

uint64_t ForkGeneration();

// Which process, if any, an object belongs to.
class ProcessClaim {
 public:
  ProcessClaim() = default;
  ProcessClaim(const ProcessClaim&) = delete;
  ProcessClaim& operator=(const ProcessClaim&) = delete;

  // The object now belongs to the calling process.
  void Claim();
  // It belongs to no process (closed, nothing of it running).
  void Drop();
  // True in a forked child when the object belongs to a process this one was
  // forked from (it was claimed there and not dropped before the fork).
  bool IsInherited() const;

 private:
  // 0: none; else the owner's ForkGeneration() + 1.
  std::atomic<uint64_t> m_owner{0};
};

// A process-wide mutex, one per Tag, that every fork takes before it makes
// the child and both sides release afterwards: a child never inherits it held
// by a thread that does not exist there. Made on the first call (call it
// while the process starts, before any thread could fork in the middle of
// making it) and never destroyed, since the fork handlers use it.
template <class Tag>
std::mutex& ForkHeldMutex() {
  static std::mutex* const lock = [] {
    std::mutex* made = new std::mutex;
    pthread_atfork([] { ForkHeldMutex<Tag>().lock(); }, [] { ForkHeldMutex<Tag>().unlock(); },
                   [] { ForkHeldMutex<Tag>().unlock(); });
    return made;
  }();
  return *lock;
}

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_FORK_H_
