// Test hook of LeaseWaiter: makes every start of a waiting thread fail as a
// system out of threads does (boost::thread_resource_error), so that a test
// can show what a worker does then.
//
// Thread-safety: an atomic flag; set it while no worker runs, and clear it
// before the test ends.
#ifndef QUVEX_NSS_DAEMON_LEASE_WAITER_INTERNAL_H_
#define QUVEX_NSS_DAEMON_LEASE_WAITER_INTERNAL_H_

namespace quvex {
namespace nss {
namespace lease_waiter_internal {

void SetFailThreadStarts(bool fail);

}  // namespace lease_waiter_internal
}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_LEASE_WAITER_INTERNAL_H_
