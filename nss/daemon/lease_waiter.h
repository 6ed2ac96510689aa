// LeaseWaiter: the files whose scan waits for the break of a lease, held off
// the check workers.
//
// The owner of a file may hold a write lease on it and ignore the kernel's
// request to give it up; every open of the file then waits until the kernel
// breaks the lease itself, after /proc/sys/fs/lease-break-time (45 s by
// default), longer than a scan may take. The worker's open for reading does not wait
// (ScannedFile): it begins the lease's break and, refused, hands the request
// here (Take) and goes on with the next one. Here a thread opens the file
// again and waits for the break, as every reader's open does, then puts the
// request back at the front of the check queue with the file's data open,
// which keeps any new write lease off the file through its scan and action.
// The scan's timeout therefore starts only after the open.
//
// The wait is one blocking open, not non-blocking ones repeated now and
// then: an open counts as the file's reader from its start, so the kernel
// grants no lease while it waits; when the holder gives the lease up (as a
// file server does for its clients, taking it back once nobody has the file
// open) or the kernel ends it, the open has the file before a new lease can
// be taken. Between two non-blocking opens, which count only while they
// run, such a holder takes its lease back every time, and the file would
// wait for ever.
//
// Bounds. At most `max_waiting` files wait here, each with one descriptor
// (ScannedFile's O_PATH, or its data once opened), and at most `max_openers`
// threads open them: a thread is started when a file comes and every
// started thread is busy, and is kept until the waiter goes; the other files
// wait in line, their breaks already begun by the worker's open. A file
// offered beyond `max_waiting` is not taken: its worker waits for the break
// itself, as without a waiter, and says so in a WARN line.
//
// A file whose open fails after the break goes back without its ScannedFile,
// so that its worker opens it like a new request and names the failure.
//
// The waiter is destroyed after the check workers have stopped: the files in
// line go back to the queue at once, and a thread inside an open finishes it
// first (the kernel bounds that by the lease-break time) and puts its file
// back too, so that the queue's destruction names each of them in its WARN
// line of a request dropped at shutdown.
//
// Thread-safety: Take is called by the check workers, concurrently. m_mutex
// guards the line, the counts and the stop flag; it is never held during an
// open or a call of the queue.
#ifndef QUVEX_NSS_DAEMON_LEASE_WAITER_H_
#define QUVEX_NSS_DAEMON_LEASE_WAITER_H_

#include <cstddef>
#include <deque>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "nss/daemon/check_queue.h"
#include "nss/policy/check_request.h"

namespace quvex {
namespace nss {

class LeaseWaiter {
 public:
  // A quarter of the usual limit of 1024 descriptors.
  static constexpr size_t kMaxWaiting = 256;
  static constexpr size_t kMaxOpeners = 8;

  // Files whose wait is over go back to `queue`, which must not be empty.
  explicit LeaseWaiter(check_queue_t queue, size_t max_waiting = kMaxWaiting,
                       size_t max_openers = kMaxOpeners);
  // See the file comment.
  ~LeaseWaiter();
  LeaseWaiter(const LeaseWaiter&) = delete;
  LeaseWaiter& operator=(const LeaseWaiter&) = delete;

  // For a request whose file awaits the break of a lease
  // (ScannedFile::AwaitsLeaseBreak). True when the request is taken, with
  // the DEBUG line "[<path>] size=<size> - waits for the break of a lease on
  // it". False beyond `max_waiting` files: the calling thread has then
  // waited for the break itself, after the WARN line "[<path>] size=<size>
  // - waits in its worker for the break of a lease on it: the lease waiter
  // is full (<max_waiting> files)", and the request holds its file with the
  // data open (no file when that open failed). A thread that cannot be
  // started throws boost::thread_resource_error; the request is not taken.
  bool Take(const request_t& request);

 private:
  // A thread's loop: the next file in line, its open, its way back to the
  // queue, until the stop.
  void OpenInLine();

  check_queue_t m_queue;
  const size_t m_max_waiting;
  const size_t m_max_openers;
  boost::mutex m_mutex;
  boost::condition_variable m_line_changed;
  std::deque<request_t> m_line;  // under m_mutex: waiting for a thread
  size_t m_opening = 0;          // under m_mutex: files inside an open
  size_t m_idle = 0;             // under m_mutex: threads not inside an open
  bool m_stopping = false;       // under m_mutex
  boost::thread_group m_threads;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_LEASE_WAITER_H_
