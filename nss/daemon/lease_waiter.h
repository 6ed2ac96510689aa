// LeaseWaiter: the files whose open waits for the break of a lease, held off
// the check workers.
//
// The owner of a file may hold a lease on it and ignore the kernel's request
// to give it up: a write lease holds off every other open of the file, a
// read lease every open for writing, until the kernel breaks the lease
// itself after /proc/sys/fs/lease-break-time (45 s by default), longer than
// a scan may take. No step of a check worker waits for that: its open for
// reading (ScannedFile) and the cure's open for writing
// (ScannedFile::OpenForWriting) do not wait; they begin the lease's break
// and, refused, the worker hands the request here (Take) and goes on with
// the next one. Here the file is opened again as every other opener does,
// waiting for the break, and the request goes back to the front of the
// check queue holding what it waited for: its data open for reading, which
// keeps any new write lease off the file through its scan and action, or
// the file held open for writing as well, which keeps any lease off (the
// request is then scanned again, and the cure writes without a wait). The
// scan's timeout therefore starts only after the open.
//
// Every file given a place here has a thread of its own inside that
// blocking open: an open counts as the file's opener from its start, so the
// kernel grants no new lease while it waits; when the holder gives the lease
// up (as a file server does for its clients, taking it back once nobody has
// the file open) or the kernel ends the break, the open has the file before
// a new lease can be taken. Between two opens that do not wait, which count
// only while they run, or while a file merely waits for a thread, such a
// holder takes its lease back, and each later open begins a break anew. So
// the files here wait for their breaks at once, each for at most one break
// time, whatever the holder does.
//
// Bounds. At most `max_waiting` files have a thread (a small stack each),
// each file holding at most three descriptors (its own, the data and the
// open under way). A file offered beyond that is put aside in an overflow
// list, in the order offered, holding no descriptor (its ScannedFile is
// dropped; what is kept is the request and how to reach its file from its
// volume), with a WARN line that names it; nothing is dropped: a thread whose
// file is done takes the oldest one put aside, opens it anew by its path and
// waits for it as for any other. A thread ends when nothing is left for it.
//
// A file whose open fails after the break goes back without its ScannedFile,
// so that its worker opens it like a new request and names the failure; a
// file that waited for an open for writing that failed goes back without the
// writer (a readOnly file), and its cure fails at its own open.
//
// The waiter is destroyed after the check workers have stopped: the files put
// aside go back to the queue at once, and a thread inside an open finishes it
// first (the kernel bounds that by the lease-break time, for all of them at
// once) and puts its file back too, so that the queue's destruction names
// each of them in its WARN line of a request dropped at shutdown.
//
// Thread-safety: Take is called by the check workers, concurrently. m_mutex
// guards the overflow list, the threads' list and counts and the stop flag;
// it is never held during an open or a call of the queue. A request belongs
// to the thread that waits for it, from Take until it is back in the queue.
#ifndef QUVEX_NSS_DAEMON_LEASE_WAITER_H_
#define QUVEX_NSS_DAEMON_LEASE_WAITER_H_

#include <cstddef>
#include <deque>
#include <list>
#include <vector>

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "nss/daemon/check_queue.h"
#include "nss/policy/check_request.h"
#include "nss/policy/quarantine_files.h"

namespace quvex {
namespace nss {

class LeaseWaiter {
 public:
  // A quarter of the usual limit of 1024 descriptors.
  static constexpr size_t kMaxWaiting = 256;
  // A waiting thread's stack: an open, a log line and the queue.
  static constexpr size_t kStackSize = 64 * 1024;

  // Files whose wait is over go back to `queue`, which must not be empty.
  explicit LeaseWaiter(check_queue_t queue, size_t max_waiting = kMaxWaiting);
  // See the file comment.
  ~LeaseWaiter();
  LeaseWaiter(const LeaseWaiter&) = delete;
  LeaseWaiter& operator=(const LeaseWaiter&) = delete;

  // For a request whose file's open with `flags` was refused for a lease:
  // O_RDONLY for the first open (ScannedFile::AwaitsLeaseBreak), O_WRONLY
  // for the cure's (ScannedFile::OpenForWriting failed with EWOULDBLOCK).
  // True when the request is taken, with the DEBUG line "[<path>] size=<size>
  // - waits for the break of a lease on it", or, beyond `max_waiting` files,
  // put aside with the WARN line "[<path>] size=<size> - waits for the break
  // of a lease on it in the lease waiter's overflow: the lease waiter is full
  // (<max_waiting> files)". False when no thread could be started for it
  // (boost::thread_resource_error): the calling thread has then waited for
  // the break itself, after the WARN line "[<path>] size=<size> - waits in
  // its worker for the break of a lease on it: the lease waiter could not
  // start a thread (<reason>)", and the request holds what it waited for (as
  // ScannedFile::OpenAfterLeaseBreak returns it).
  bool Take(const request_t& request, int flags);

 private:
  // A request and what its file waits for. `where` reaches the file again
  // once the request has been put aside without it.
  struct Waiting {
    request_t request;
    int flags;
    UserFile where;
  };
  typedef std::list<boost::thread> Threads;

  // A thread's life: waits for `waiting`, then for each file put aside
  // while there are any and no stop.
  void WaitInTurn(Waiting waiting, Threads::iterator self);
  // The threads that have ended, out of m_threads, to be joined without the
  // mutex held.
  Threads TakeEnded();

  check_queue_t m_queue;
  const size_t m_max_waiting;
  boost::thread::attributes m_thread_attributes;  // set once, by the constructor
  boost::mutex m_mutex;
  std::deque<Waiting> m_overflow;            // under m_mutex: no thread yet
  size_t m_waiting = 0;                      // under m_mutex: files with a thread
  Threads m_threads;                         // under m_mutex: every thread not joined
  std::vector<Threads::iterator> m_ended;    // under m_mutex: threads that have ended
  bool m_stopping = false;                   // under m_mutex
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_LEASE_WAITER_H_
