// Holds the C library's time-zone lock from a thread of its own, for tests of
// what a child forked meanwhile can still do: the environment's TZ names a
// FIFO, so the thread's tzset() waits inside the library, reading the zone
// file with the lock held, until the holder writes nothing to the FIFO and
// closes it. TZ and the zone are restored afterwards.
#ifndef QUVEX_TESTS_BASE_SUPPORT_TIME_ZONE_LOCK_H_
#define QUVEX_TESTS_BASE_SUPPORT_TIME_ZONE_LOCK_H_

#include <string>
#include <thread>

namespace quvex {
namespace test_support {

class TimeZoneLockHolder {
 public:
  // Returns with the lock held by the holding thread.
  TimeZoneLockHolder();
  // Lets the thread finish, joins it and restores the zone.
  ~TimeZoneLockHolder();
  TimeZoneLockHolder(const TimeZoneLockHolder&) = delete;
  TimeZoneLockHolder& operator=(const TimeZoneLockHolder&) = delete;

 private:
  std::string m_dir;
  std::string m_fifo;
  bool m_had_zone = false;
  std::string m_zone;
  std::thread m_holder;
};

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_BASE_SUPPORT_TIME_ZONE_LOCK_H_
