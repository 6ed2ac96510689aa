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
// scan's timeout therefore starts only after the open. The holder, told of
// the break, may rename the file's directories, or the file, before it lets
// the lease go: an answer for the name counts only when the name led to the
// file held from the file's first open, before the break, to the answer
// (NameLedToFile); else the file's contents are scanned.
//
// Every file that waits here with a place has a thread of its own inside
// that blocking open: an open counts as the file's opener from its start, so
// the kernel grants no new lease while it waits; when the holder gives the
// lease up (as a file server does for its clients, taking it back once
// nobody has the file open) or the kernel ends the break, the open has the
// file before a new lease can be taken. Between two opens that do not wait,
// which count only while they run, or while a file merely waits for a
// place, such a holder takes its lease back, and each later open begins a
// break anew. So the files with a place wait for their breaks at once, each
// for at most one break time, whatever the holder does.
//
// Bounds. A file that waits here, and then back in the queue until its
// worker is done with it, holds at most three descriptors (its own, the data
// and the open under way; the data and a writer once back): it holds a place
// among `max_held` (the request keeps it until it goes), and every thread
// here serves a file with a place, or waits for a place for the oldest file
// put aside. So the descriptors of all such files stay within three times
// `max_held`, whatever the number of leased files and however their holder
// lets them go. The default bound is a quarter of the descriptor limit in
// force when the waiter is made (RLIMIT_NOFILE's soft limit; 85 files at the
// usual 1,024), at most 256 files (768 descriptors), whose threads have a
// small stack each. A file offered while every place is taken is put aside
// in an overflow list, in the order offered, holding no descriptor (its
// ScannedFile is dropped; what is kept is the request and how to reach its
// file from its volume), with a WARN line that names it; nothing is dropped:
// when a place is free, a thread takes the oldest file put aside, opens it
// anew by its path and waits for it as for any other. Its holder may have
// put another file at that path at the break (a rename): the file opened
// anew must be the one put aside (its device and inode), else it is not
// scanned in its stead; a followed file is then checked where the renames
// listed next put it, and any other named in an ERROR line. A thread ends
// when no file is left for it.
//
// A file whose open fails after the break goes back without its ScannedFile,
// so that its worker opens it like a new request and names the failure; a
// file that waited for an open for writing that failed goes back without the
// writer (a readOnly file), and its cure fails at its own open.
//
// The waiter is destroyed after the check workers have stopped: the files put
// aside go back to the queue at once, and every thread inside an open gives
// it up and puts its file back too, so that the stop waits for no lease's
// break and the queue's destruction names each of them in its WARN line of a
// request dropped at shutdown. The open is given up by SIGURG, sent to the
// thread until it has ended, whose handler (installed once, by the first
// waiter made, without SA_RESTART) does nothing: the open returns EINTR.
// Nothing else in the daemon uses that signal.
//
// Thread-safety: Take is called by the check workers, concurrently; a place
// is given back by whichever thread drops the last reference to its request.
// The mutex of m_places guards the places held, the overflow list, the
// threads' list and counts and the stop flag; it is never held during an
// open, a call of the queue or the release of a request. A request belongs
// to the thread that waits for it, from Take until it is back in the queue.
#ifndef QUVEX_NSS_DAEMON_LEASE_WAITER_H_
#define QUVEX_NSS_DAEMON_LEASE_WAITER_H_

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "nss/daemon/check_queue.h"
#include "nss/policy/check_request.h"
#include "nss/policy/quarantine_files.h"

namespace quvex {
namespace nss {

class LeaseWaiter {
 public:
  // The most files given a place: 768 descriptors of three each.
  static constexpr size_t kMaxHeld = 256;
  // The descriptors each file with a place may hold.
  static constexpr size_t kDescriptorsPerFile = 3;
  // A waiting thread's stack: an open, a log line and the queue.
  static constexpr size_t kStackSize = 64 * 1024;

  // The default bound at the descriptor limit in force: a quarter of it in
  // descriptors, kDescriptorsPerFile a file, at least 1 and at most kMaxHeld
  // files.
  static size_t MaxHeldAtDescriptorLimit();

  // Files whose wait is over go back to `queue`, which must not be empty.
  explicit LeaseWaiter(check_queue_t queue, size_t max_held = MaxHeldAtDescriptorLimit());
  // See the file comment.
  ~LeaseWaiter();
  LeaseWaiter(const LeaseWaiter&) = delete;
  LeaseWaiter& operator=(const LeaseWaiter&) = delete;

  // For a request whose file's open with `flags` was refused for a lease:
  // O_RDONLY for the first open (ScannedFile::AwaitsLeaseBreak), O_WRONLY
  // for the cure's (ScannedFile::OpenForWriting failed with EWOULDBLOCK).
  // True when the request is taken, with the DEBUG line "[<path>] size=<size>
  // - waits for the break of a lease on it", or, while every place is taken,
  // put aside with the WARN line "[<path>] size=<size> - waits for the break
  // of a lease on it in the lease waiter's overflow: the lease waiter is full
  // (<max_held> files)". A request back from a wait keeps its place and is
  // never put aside. False when no thread could be started for it
  // (boost::thread_resource_error): the calling thread has then waited for
  // the break itself, after the WARN line "[<path>] size=<size> - waits in
  // its worker for the break of a lease on it: the lease waiter could not
  // start a thread (<reason>)", and the request holds what it waited for (as
  // ScannedFile::OpenAfterLeaseBreak returns it).
  bool Take(const request_t& request, int flags);

  // The bound of places.
  size_t MaxHeld() const { return m_max_held; }

 private:
  // A request and what its file waits for. `where` reaches the file again
  // once the request has been put aside without it. A thread started
  // without a request waits for a place for a file put aside.
  struct Waiting {
    request_t request;
    int flags;
    UserFile where;
    // The file the worker opened: one put aside without its descriptor is
    // opened again by its path, which a rename may have given another file.
    dev_t device;
    ino_t inode;
  };
  typedef std::list<boost::thread> Threads;
  struct Places;
  class Place;

  // Starts a thread for `waiting`, under the mutex; the reason when none
  // could be started, else empty.
  std::string StartThread(Waiting waiting);
  // A thread's life: waits for `waiting`, then, while there are files put
  // aside and no stop, for a place and for the oldest of them.
  void WaitInTurn(Waiting waiting, Threads::iterator self);
  // The threads that have ended, out of m_threads, to be joined without the
  // mutex held.
  Threads TakeEnded();
  // Interrupts the open of every thread of `threads` until all have ended.
  void GiveUpOpens(Threads& threads);

  check_queue_t m_queue;
  const size_t m_max_held;
  boost::thread::attributes m_thread_attributes;  // set once, by the constructor
  // Shared with every place given, which may outlive the waiter (a request
  // still queued when the waiter goes).
  std::shared_ptr<Places> m_places;
  std::deque<Waiting> m_overflow;            // under the mutex: no place yet
  size_t m_running = 0;                      // under the mutex: threads not ended
  Threads m_threads;                         // under the mutex: every thread not joined
  std::vector<Threads::iterator> m_ended;    // under the mutex: threads that have ended
  bool m_stopping = false;                   // under the mutex
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_LEASE_WAITER_H_
