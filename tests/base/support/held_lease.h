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
//   HeldLeases      write leases taken by the test's own process, which
//                   ignores the break signal (SIGIO) while the object lives:
//                   an open by anyone else begins the lease's break, and the
//                   lease holds readers off until the kernel ends the break
//                   (it then holds a read lease) or Release lets it go
//
//   LeaseBreakTime break_time(60);
//   HeldLeases leases;
//   ASSERT_TRUE(leases.Take(path));
//   ... ASSERT_TRUE(leases.HoldsReadersOff(path));
//
// Thread-safety: driven by one thread at a time.
#ifndef QUVEX_TESTS_BASE_SUPPORT_HELD_LEASE_H_
#define QUVEX_TESTS_BASE_SUPPORT_HELD_LEASE_H_

#include <signal.h>

#include <map>
#include <string>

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

  // Opens `path` for reading and takes a write lease on it. False when the
  // kernel refuses it: someone else has the file open, or its file system
  // takes no leases.
  bool Take(const std::string& path);
  // F_GETLEASE on the lease's descriptor: F_WRLCK until an open begins its
  // break, F_RDLCK from then on (during the break and after it, the kernel
  // having left a read lease), F_UNLCK once it is gone.
  int Type(const std::string& path) const;
  // True when an open for reading without blocking is refused with
  // EWOULDBLOCK: a break has begun and is not over. On a lease whose break
  // has not begun, this open begins it.
  bool HoldsReadersOff(const std::string& path) const;
  // True while some thread's open of `path` waits for the lease's break (a
  // blocking open; one without blocking never waits): the kernel lists it
  // under the lease in /proc/locks.
  bool HasWaitingOpener(const std::string& path) const;
  // Lets every lease go.
  void Release();

 private:
  struct sigaction m_sigio_before;
  std::map<std::string, base::Descriptor> m_files;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_BASE_SUPPORT_HELD_LEASE_H_
