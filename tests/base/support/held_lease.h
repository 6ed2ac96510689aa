// File leases held by a test, as a file's owner may hold them against every
// other opener, and the kernel's lease-break time set for a test's run.
//
//   LeaseBreakTime  /proc/sys/fs/lease-break-time set while the object
//                   lives and given back its earlier value when it goes,
//                   also when the test fails; the setting is the machine's,
//                   and ctest runs test programs side by side, so the
//                   objects of all test processes live one at a time (each
//                   holds an exclusive lock on one file in /tmp): every
//                   test whose leases must break after a given time takes
//                   one
//   HeldLeases      write (or read) leases taken by the test's own process,
//                   which ignores the break signal (SIGIO) while the object
//                   lives: an open by anyone else (for writing, for a read
//                   lease) begins the lease's break, and the lease holds
//                   such opens off until the kernel ends the break (a write
//                   lease then holds a read lease) or Release lets it go;
//                   KeepRetaking plays a holder that takes its write lease
//                   back whenever nobody else has the file open
//   ForeignLeases   write leases held by a process of their own, forked by
//                   the test, which ignores the break signal: they count
//                   against that process's descriptors, not the test's,
//                   and Release lets every one of them go at once (the
//                   process ends)
//
//   LeaseBreakTime break_time(60);
//   HeldLeases leases;
//   ASSERT_TRUE(leases.Take(path));
//   ... ASSERT_TRUE(leases.HoldsReadersOff(path));
//
// Thread-safety: driven by one thread at a time.
#ifndef QUVEX_TESTS_BASE_SUPPORT_HELD_LEASE_H_
#define QUVEX_TESTS_BASE_SUPPORT_HELD_LEASE_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/qx_descriptor.h"

namespace quvex {
namespace test_support {

class LeaseBreakTime {
 public:
  // Waits for the objects of other test processes to go first. Throws
  // std::runtime_error when the lock cannot be taken or the value cannot be
  // read or written.
  explicit LeaseBreakTime(int seconds);
  ~LeaseBreakTime();
  LeaseBreakTime(const LeaseBreakTime&) = delete;
  LeaseBreakTime& operator=(const LeaseBreakTime&) = delete;

 private:
  base::Descriptor m_lock;
  std::string m_before;
};

class HeldLeases {
 public:
  HeldLeases();
  // Lets every lease go (its descriptor closed), then gives SIGIO back its
  // earlier disposition.
  ~HeldLeases();
  HeldLeases(const HeldLeases&) = delete;
  HeldLeases& operator=(const HeldLeases&) = delete;

  // Opens `path` for reading and takes a lease of `type` (F_WRLCK or
  // F_RDLCK) on it. False when the kernel refuses it: someone else has the
  // file open (for writing, for a read lease), or its file system takes no
  // leases.
  bool Take(const std::string& path, int type = F_WRLCK);
  // F_GETLEASE on the lease's descriptor: for a write lease F_WRLCK until an
  // open begins its break, F_RDLCK from then on (during the break and after
  // it, the kernel having left a read lease); for a read lease F_RDLCK until
  // an open for writing begins its break; F_UNLCK once it is gone.
  int Type(const std::string& path) const;
  // True when an open for reading without blocking is refused with
  // EWOULDBLOCK: a break has begun and is not over. On a lease whose break
  // has not begun, this open begins it.
  bool HoldsReadersOff(const std::string& path) const;
  // True while some thread's open of `path` waits for the lease's break (a
  // blocking open; one without blocking never waits): the kernel lists it
  // under the lease in /proc/locks.
  bool HasWaitingOpener(const std::string& path) const;
  // The paths whose lease the kernel is breaking now (a break begun and not
  // over), from one reading of /proc/locks: a snapshot of all of them at
  // once, which begins no break.
  std::set<std::string> Breaking() const;
  // From now until Release, a thread plays a holder that ignores every
  // break and takes a new write lease as soon as the kernel has ended one:
  // about every millisecond, on each file whose lease is no write lease and
  // is not being broken, it lets the lease go and asks for a new write
  // lease, which the kernel grants only while nobody else has the file open
  // (until then the file has none). Call it after the last Take.
  void KeepRetaking();
  // How often KeepRetaking has taken the lease on `path` back so far.
  int Retaken(const std::string& path) const;
  // Stops the retaking, then lets every lease go.
  void Release();

 private:
  struct sigaction m_sigio_before;
  std::map<std::string, base::Descriptor> m_files;
  std::map<std::string, std::atomic<int>> m_retaken;  // by path, once KeepRetaking runs
  std::atomic<bool> m_retaking{false};
  std::thread m_retaker;
};

class ForeignLeases {
 public:
  // Forks the holder, which opens each of `paths` for reading and takes a
  // write lease on it (its descriptor limit raised to the hard limit
  // first), and waits until it has taken them all or failed.
  explicit ForeignLeases(const std::vector<std::string>& paths);
  // Release.
  ~ForeignLeases();
  ForeignLeases(const ForeignLeases&) = delete;
  ForeignLeases& operator=(const ForeignLeases&) = delete;

  // True when the holder took every lease and has not let them go.
  bool Held() const { return m_held; }
  // Ends the holder and waits for it: every lease goes at once.
  void Release();

 private:
  pid_t m_holder = -1;
  base::Descriptor m_release;  // the holder ends when this closes
  bool m_held = false;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_BASE_SUPPORT_HELD_LEASE_H_
