// LeaseWaiter: the line of files waiting for a lease's break, its threads
// and the files' way back to the check queue.
#include "nss/daemon/lease_waiter.h"

#include <cassert>
#include <exception>
#include <string>
#include <utility>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>

#include "base/qx_log.h"
#include "nss/policy/scanned_file.h"

namespace quvex {
namespace nss {

using base::Log;

namespace {

// Waits for the break and gives the request its file with the data open,
// or no file when that open fails.
void OpenAfterBreak(CheckRequest& request) { request.m_file = request.m_file->OpenAfterLeaseBreak(); }

}  // namespace

LeaseWaiter::LeaseWaiter(check_queue_t queue, size_t max_waiting, size_t max_openers)
    : m_queue(std::move(queue)), m_max_waiting(max_waiting), m_max_openers(max_openers) {
  assert(m_queue && "m_queue");
}

LeaseWaiter::~LeaseWaiter() {
  std::deque<request_t> line;
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_stopping = true;
    line.swap(m_line);
    m_line_changed.notify_all();
  }
  for (const request_t& request : line) m_queue->PutBack(request);
  m_threads.join_all();
}

bool LeaseWaiter::Take(const request_t& request) {
  bool taken = false;
  {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (m_line.size() + m_opening < m_max_waiting) {
      // Each file already in line takes one of the idle threads.
      if (m_line.size() >= m_idle && m_threads.size() < m_max_openers) {
        m_threads.create_thread([this] { OpenInLine(); });
        ++m_idle;
      }
      m_line.push_back(request);
      m_line_changed.notify_one();
      taken = true;
    }
  }
  if (taken) {
    if (Log.IsDebugEnabled()) {
      Log.Write(base::kLogDebug, request->Describe(" - waits for the break of a lease on it").c_str());
    }
    return true;
  }
  if (Log.IsWarnEnabled()) {
    const std::string then = " - waits in its worker for the break of a lease on it: the lease waiter is full (" +
                             std::to_string(m_max_waiting) + " files)";
    Log.Write(base::kLogWarn, request->Describe(then.c_str()).c_str());
  }
  OpenAfterBreak(*request);
  return false;
}

void LeaseWaiter::OpenInLine() {
  boost::unique_lock<boost::mutex> lock(m_mutex);
  for (;;) {
    while (m_line.empty() && !m_stopping) m_line_changed.wait(lock);
    if (m_stopping) return;
    const request_t request = m_line.front();
    m_line.pop_front();
    --m_idle;
    ++m_opening;
    lock.unlock();
    try {
      OpenAfterBreak(*request);
      m_queue->PutBack(request);
    } catch (const std::exception& e) {
      if (Log.IsErrorEnabled()) {
        const std::string then = std::string(" - not scanned after the break of a lease on it: ") + e.what();
        Log.Write(base::kLogError, request->Describe(then.c_str()).c_str());
      }
    }
    lock.lock();
    --m_opening;
    ++m_idle;
  }
}

}  // namespace nss
}  // namespace quvex
