// LeaseWaiter: a thread per file waiting for a lease's break, the files put
// aside beyond the bound, and the files' way back to the check queue.
#include "nss/daemon/lease_waiter.h"

#include <fcntl.h>

#include <atomic>
#include <cassert>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/qx_log.h"
#include "nss/daemon/lease_waiter_internal.h"
#include "nss/policy/scanned_file.h"

namespace quvex {
namespace nss {

using base::Log;

namespace {

std::atomic<bool> g_fail_thread_starts{false};

// Waits for the break and gives the request what it waited for
// (ScannedFile::OpenAfterLeaseBreak). A request put aside has no file: it
// is opened anew by its path first, which finds the lease gone, or begins
// its break again. No file when an open fails.
void OpenAfterBreak(CheckRequest& request, int flags, const UserFile& where) {
  if (!request.m_file) {
    try {
      request.m_file = std::make_shared<const ScannedFile>(request.m_filename, where);
    } catch (const std::domain_error&) {
      return;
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

LeaseWaiter::LeaseWaiter(check_queue_t queue, size_t max_waiting)
    : m_queue(std::move(queue)), m_max_waiting(max_waiting) {
  assert(m_queue && "m_queue");
  m_thread_attributes.set_stack_size(kStackSize);
}

LeaseWaiter::~LeaseWaiter() {
  std::deque<Waiting> put_aside;
  Threads threads;
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_stopping = true;
    put_aside.swap(m_overflow);
    // A thread still running records its end by an iterator, which the
    // splice leaves valid.
    threads.splice(threads.end(), m_threads);
    m_ended.clear();
  }
  for (const Waiting& waiting : put_aside) m_queue->PutBack(waiting.request);
  for (boost::thread& thread : threads) thread.join();
}

bool LeaseWaiter::Take(const request_t& request, int flags) {
  // Described now: once the lock is released, the request is another
  // thread's, and back in the queue maybe.
  const std::string described = request->Describe();
  Waiting waiting{request, flags, request->m_file->Where()};
  std::string failure;
  bool put_aside = false;
  Threads ended;
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    ended = TakeEnded();
    if (m_waiting < m_max_waiting) {
      const Threads::iterator self = m_threads.emplace(m_threads.end());
      try {
        if (g_fail_thread_starts) throw boost::thread_resource_error();
        // Its end, recorded under the mutex, comes after this assignment.
        // The request moves on with the thread's loop: a copy left in the
        // thread's function would hold its file open until the thread ends.
        *self = boost::thread(m_thread_attributes, [this, waiting, self]() mutable {
          WaitInTurn(std::move(waiting), self);
        });
        ++m_waiting;
      } catch (const boost::thread_resource_error& e) {
        m_threads.erase(self);
        failure = e.what();
      }
    } else {
      // Its descriptor would count against the bound.
      request->m_file.reset();
      m_overflow.push_back(waiting);
      put_aside = true;
    }
  }
  for (boost::thread& thread : ended) thread.join();

  if (failure.empty()) {
    if (put_aside && Log.IsWarnEnabled()) {
      const std::string line = described +
                               " - waits for the break of a lease on it in the lease waiter's overflow: "
                               "the lease waiter is full (" +
                               std::to_string(m_max_waiting) + " files)";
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
  OpenAfterBreak(*request, flags, waiting.where);
  return false;
}

void LeaseWaiter::WaitInTurn(Waiting waiting, Threads::iterator self) {
  for (;;) {
    try {
      OpenAfterBreak(*waiting.request, waiting.flags, waiting.where);
      m_queue->PutBack(waiting.request);
    } catch (const std::exception& e) {
      if (Log.IsErrorEnabled()) {
        const std::string then = std::string(" - not scanned after the break of a lease on it: ") + e.what();
        Log.Write(base::kLogError, waiting.request->Describe(then.c_str()).c_str());
      }
    }
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (m_overflow.empty() || m_stopping) {
      --m_waiting;
      m_ended.push_back(self);
      return;
    }
    waiting = std::move(m_overflow.front());
    m_overflow.pop_front();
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
