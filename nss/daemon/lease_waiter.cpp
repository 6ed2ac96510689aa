// LeaseWaiter: a thread per file waiting for a lease's break, the places
// that bound the descriptors of such files, the files put aside while every
// place is taken, the files' way back to the check queue, and the stop that
// gives up the opens under way.
#include "nss/daemon/lease_waiter.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "base/qx_log.h"
#include "nss/daemon/gone_files.h"
#include "nss/daemon/lease_waiter_internal.h"
#include "nss/policy/scanned_file.h"

namespace quvex {
namespace nss {

using base::Log;

namespace {

std::atomic<bool> g_fail_thread_starts{false};

// Interrupts a waiting thread's open at the stop. Nothing else in the
// daemon uses it, nor blocks it; its handler is installed without
// SA_RESTART, so that the open returns EINTR instead of going on.
constexpr int kGiveUpSignal = SIGURG;
// How often the stop signals a thread that has not ended yet: a signal that
// comes just before its thread enters the open interrupts nothing.
constexpr long kGiveUpRepeatMs = 20;

void GiveUpHandler(int) {}

void InstallGiveUpHandler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = &GiveUpHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (::sigaction(kGiveUpSignal, &action, nullptr) != 0) base::LogErrorErrno(Log, "LeaseWaiter: sigaction");
  });
}

// The calling thread takes the signal whatever mask it inherited.
void AcceptGiveUpSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, kGiveUpSignal);
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

// Waits for the break and gives the request what it waited for
// (ScannedFile::OpenAfterLeaseBreak). A request put aside has no file: it
// is opened anew by its path first, which finds the lease gone, or begins
// its break again. No file when an open fails or is given up.
void OpenAfterBreak(CheckRequest& request, int flags, const UserFile& where, dev_t device, ino_t inode) {
  if (!request.m_file) {
    try {
      request.m_file = std::make_shared<const ScannedFile>(request.m_filename, where);
    } catch (const std::domain_error&) {
      return;
    }
    // Its holder may have renamed a directory at the break: the file that
    // waited is elsewhere, and the one at its path is not it.
    const struct stat& opened = request.m_file->OpenedStatus();
    if (opened.st_dev != device || opened.st_ino != inode) {
      request.m_file.reset();
      throw FileMovedError("can`t open file " + request.m_filename +
                           ": it is no longer the file that waited for the break of its lease");
    }
  }
  if (request.m_file->AwaitsLeaseBreak()) request.m_file = request.m_file->OpenAfterLeaseBreak(O_RDONLY);
  if (request.m_file && (flags & O_ACCMODE) != O_RDONLY) {
    request.m_file = request.m_file->OpenAfterLeaseBreak(flags);
  }
}

}  // namespace

namespace lease_waiter_internal {
void SetFailThreadStarts(bool fail) { g_fail_thread_starts = fail; }
}  // namespace lease_waiter_internal

// What the places share with the waiter.
struct LeaseWaiter::Places {
  boost::mutex mutex;
  boost::condition_variable freed;  // a place was given back, or the stop came
  boost::condition_variable ended;  // a thread has ended
  size_t held = 0;                  // under mutex
};

// One file's place, held by its request (CheckRequest::m_lease_place).
class LeaseWaiter::Place {
 public:
  // Under the mutex.
  explicit Place(std::shared_ptr<Places> places) : m_places(std::move(places)) { ++m_places->held; }
  // Wakes a thread that waits for a place for a file put aside.
  ~Place() {
    boost::lock_guard<boost::mutex> lock(m_places->mutex);
    --m_places->held;
    m_places->freed.notify_one();
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  const std::shared_ptr<Places> m_places;
};

size_t LeaseWaiter::MaxHeldAtDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxHeld;
  const rlim_t files = limit.rlim_cur / 4 / kDescriptorsPerFile;
  return std::max<size_t>(1, std::min<rlim_t>(files, kMaxHeld));
}

LeaseWaiter::LeaseWaiter(check_queue_t queue, size_t max_held)
    : m_queue(std::move(queue)), m_max_held(std::max<size_t>(1, max_held)), m_places(new Places) {
  assert(m_queue && "m_queue");
  m_thread_attributes.set_stack_size(kStackSize);
  InstallGiveUpHandler();
}

LeaseWaiter::~LeaseWaiter() {
  std::deque<Waiting> put_aside;
  Threads threads;
  {
    boost::lock_guard<boost::mutex> lock(m_places->mutex);
    m_stopping = true;
    put_aside.swap(m_overflow);
    // A thread still running records its end by an iterator, which the
    // splice leaves valid.
    threads.splice(threads.end(), m_threads);
    m_ended.clear();
    m_places->freed.notify_all();
  }
  for (const Waiting& waiting : put_aside) m_queue->PutBack(waiting.request);
  GiveUpOpens(threads);
  for (boost::thread& thread : threads) thread.join();
}

void LeaseWaiter::GiveUpOpens(Threads& threads) {
  boost::unique_lock<boost::mutex> lock(m_places->mutex);
  while (m_running > 0) {
    lock.unlock();
    // A thread that has ended is not joined yet: its id stays valid.
    for (boost::thread& thread : threads) ::pthread_kill(thread.native_handle(), kGiveUpSignal);
    lock.lock();
    m_places->ended.timed_wait(lock, boost::posix_time::milliseconds(kGiveUpRepeatMs));
  }
}

bool LeaseWaiter::Take(const request_t& request, int flags) {
  // Described now: once the lock is released, the request is another
  // thread's, and back in the queue maybe.
  const std::string described = request->Describe();
  const struct stat& opened = request->m_file->OpenedStatus();
  const Waiting waiting{request, flags, request->m_file->Where(), opened.st_dev, opened.st_ino};
  std::string failure;
  bool put_aside = false;
  Threads ended;
  // A place given back outside the mutex, which its release takes.
  std::shared_ptr<void> not_taken;
  {
    boost::lock_guard<boost::mutex> lock(m_places->mutex);
    ended = TakeEnded();
    // A request back from a wait keeps its place (its cure's write waits
    // now); files put aside have the places that come free first.
    const bool placed = request->m_lease_place != nullptr;
    if (placed || (m_places->held < m_max_held && m_overflow.empty())) {
      if (!placed) request->m_lease_place = std::make_shared<Place>(m_places);
      failure = StartThread(waiting);
      if (!failure.empty() && !placed) not_taken.swap(request->m_lease_place);
    } else {
      // Its descriptor would count against the bound.
      request->m_file.reset();
      m_overflow.push_back(waiting);
      put_aside = true;
      // Every thread may have ended, the places being held by files back in
      // the queue: one waits for the first of them to come free.
      if (m_running == 0) failure = StartThread(Waiting{request_t(), 0, waiting.where, 0, 0});
      if (!failure.empty()) {
        m_overflow.pop_back();
        put_aside = false;
      }
    }
  }
  for (boost::thread& thread : ended) thread.join();

  if (failure.empty()) {
    if (put_aside && Log.IsWarnEnabled()) {
      const std::string line = described +
                               " - waits for the break of a lease on it in the lease waiter's overflow: "
                               "the lease waiter is full (" +
                               std::to_string(m_max_held) + " files)";
      Log.Write(base::kLogWarn, line.c_str());
    } else if (!put_aside && Log.IsDebugEnabled()) {
      Log.Write(base::kLogDebug, (described + " - waits for the break of a lease on it").c_str());
    }
    return true;
  }
  if (Log.IsWarnEnabled()) {
    const std::string line = described +
                             " - waits in its worker for the break of a lease on it: the lease waiter "
                             "could not start a thread (" +
                             failure + ")";
    Log.Write(base::kLogWarn, line.c_str());
  }
  OpenAfterBreak(*request, flags, waiting.where, waiting.device, waiting.inode);
  return false;
}

std::string LeaseWaiter::StartThread(Waiting waiting) {
  const Threads::iterator self = m_threads.emplace(m_threads.end());
  try {
    if (g_fail_thread_starts) throw boost::thread_resource_error();
    // Its end, recorded under the mutex, comes after this assignment. The
    // request moves on with the thread's loop: a copy left in the thread's
    // function would hold its file open until the thread ends.
    *self = boost::thread(m_thread_attributes, [this, waiting, self]() mutable {
      WaitInTurn(std::move(waiting), self);
    });
  } catch (const boost::thread_resource_error& e) {
    m_threads.erase(self);
    return e.what();
  }
  ++m_running;
  return std::string();
}

void LeaseWaiter::WaitInTurn(Waiting waiting, Threads::iterator self) {
  AcceptGiveUpSignal();
  for (;;) {
    if (waiting.request) {
      try {
        OpenAfterBreak(*waiting.request, waiting.flags, waiting.where, waiting.device, waiting.inode);
        m_queue->PutBack(waiting.request);
      } catch (const std::exception& e) {
        // A followed file that a rename took away at the break is checked
        // where the renames listed next put it.
        const bool moved = dynamic_cast<const FileMovedError*>(&e) != nullptr;
        if ((!moved || !HandedOverAsMoved(waiting.request, e.what())) && Log.IsErrorEnabled()) {
          const std::string then = std::string(" - not scanned after the break of a lease on it: ") + e.what();
          Log.Write(base::kLogError, waiting.request->Describe(then.c_str()).c_str());
        }
      }
      // Before the mutex: its place may go with it.
      waiting.request.reset();
    }
    boost::unique_lock<boost::mutex> lock(m_places->mutex);
    while (!m_stopping && !m_overflow.empty() && m_places->held >= m_max_held) m_places->freed.wait(lock);
    if (m_stopping || m_overflow.empty()) {
      --m_running;
      m_ended.push_back(self);
      m_places->ended.notify_all();
      return;
    }
    waiting = std::move(m_overflow.front());
    m_overflow.pop_front();
    waiting.request->m_lease_place = std::make_shared<Place>(m_places);
    // The other threads waiting for a place have nothing left to wait for.
    if (m_overflow.empty()) m_places->freed.notify_all();
  }
}

LeaseWaiter::Threads LeaseWaiter::TakeEnded() {
  Threads ended;
  for (const Threads::iterator& thread : m_ended) ended.splice(ended.end(), m_threads, thread);
  m_ended.clear();
  return ended;
}

}  // namespace nss
}  // namespace quvex
