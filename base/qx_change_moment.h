// ChangeMoment: a reading of the clock that Linux file systems stamp an
// inode's change time (ctime) with, so that a change time read afterwards
// tells whether the inode has changed since.
//
// The kernel stamps a change with its coarse real-time clock, the time of
// the clock's last tick (CLOCK_REALTIME_COARSE); a kernel with multigrain
// timestamps (Linux 6.13 on ext4, XFS, Btrfs, tmpfs) stamps some changes
// with a finer reading, which is never earlier. The file system then cuts
// the stamp to its granularity: a nanosecond on most, a second on ext4 with
// 128-byte inodes. A reading of the coarse clock taken before a change is
// therefore never later than that change's stamp, once both are cut to the
// file system's granularity. That granularity is a power of ten of a
// nanosecond, so a stamp's trailing decimal zeros bound it from above: the
// reading is cut to as many zeros as the stamp shows before the two are
// compared. A stamp earlier than the reading so cut was made before it.
// Only a stamp that lies in the same tick as the reading (a millisecond
// or a few; a second on such a file system), or one of a nanosecond
// stamp's rare round values, is taken for a later change without being one.
//
// What it takes: the stamps come from this machine's kernel (not from a
// network file system's server), and the real-time clock is not set back
// between the reading and the change (a step of the clock's time, as a leap
// second's, could stamp a later change earlier).
//
// Thread-safety: a plain value; Now may be called from any thread.
#ifndef QUVEX_BASE_QX_CHANGE_MOMENT_H_
#define QUVEX_BASE_QX_CHANGE_MOMENT_H_

#include <time.h>

namespace quvex {
namespace base {

class ChangeMoment {
 public:
  // The coarse real-time clock now (a vDSO reading: no system call).
  static ChangeMoment Now();
  // The moment the clock read `reading`.
  explicit ChangeMoment(const struct timespec& reading) : m_reading(reading) {}

  // True when `ctime`, an inode's change time read after this moment,
  // shows no change since this moment: it was stamped earlier.
  bool Precedes(const struct timespec& ctime) const;

 private:
  struct timespec m_reading;
};

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_CHANGE_MOMENT_H_
