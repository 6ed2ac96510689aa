// BaseThreadsPool: blocking for a restart, the pause check, the wait for idle
// threads and stopping threads.
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "framework/threads_pool.h"
#include "framework/threads_pool_log.h"

using quvex::base::kLogDebug;
using quvex::base::kLogFatal;
using quvex::base::kLogWarn;
using threads_pool_log::IdText;
using threads_pool_log::TidText;
using threads_pool_log::Write;

namespace {

// Threads that outlast the stop timeout end the process: a reload must not
// change the configuration under them, and a pool must not be destroyed
// under them.
[[noreturn]] void EndProcessForStuckThreads(const quvex::base::LogClass& log, int count) {
  Write(log, kLogFatal, [&] { return std::to_string(count) + " threads not stopped yet -> abort execution!"; });
  if (std::getenv("QX_FORCE_EXIT") != nullptr) ::_exit(1);
  std::abort();
}

}  // namespace

void BaseThreadsPool::SetStopProcess() { m_is_stop_process = true; }

bool BaseThreadsPool::IsStopProcess() { return m_is_stop_process; }

bool BaseThreadsPool::IsBlocked() {
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  return m_blocked;
}

void BaseThreadsPool::BlockForRestart() {
  Write(m_log, kLogDebug, [] { return std::string("BlockForRestart: blocking for restart/stop"); });
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  m_blocked = true;
}

void BaseThreadsPool::UnblockAfterRestart() {
  Write(m_log, kLogDebug, [] { return std::string("UnblockAfterRestart: unblocking for restart"); });
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  m_blocked = false;
  m_wait_for_restart_cond.notify_all();
}

void BaseThreadsPool::NotifyRestartWaiters() {
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  m_wait_for_restart_cond.notify_all();
}

void BaseThreadsPool::WaitForUnblock(boost::unique_lock<boost::mutex>& pool_lock) {
  Thread& me = *m_my_thread.get();
  while (m_blocked) {
    StopCheck(me);
    m_wait_for_restart_cond.wait(pool_lock);
    StopCheck(me);
  }
}

void BaseThreadsPool::CheckForPause() {
  if (m_is_stop_process) return;  // once the process stops, nobody is held
  PauseIfBlocked();
}

void BaseThreadsPool::PauseIfBlocked() {
  Thread* me = m_my_thread.get();
  if (me == nullptr || me->m_pool != this) return;
  boost::unique_lock<boost::mutex> pool_lock(m_pool_mutex);
  if (!m_blocked) return;
  if (!me->m_busy) {
    StopCheck(*me);
    WaitForUnblock(pool_lock);
    return;
  }
  // In the middle of an item: count as idle while held, so that the reload's
  // wait for idle threads can go on. m_idle_mutex comes first in the lock
  // order, and is held from the count change to the notification so that the
  // waiter cannot miss it.
  pool_lock.unlock();
  boost::unique_lock<boost::mutex> idle(m_idle_mutex);
  pool_lock.lock();
  if (!m_blocked) return;
  me->m_busy = false;
  me->m_holds_item = true;
  --m_busy_count;
  m_idle_cond.notify_all();
  idle.unlock();
  StopCheck(*me);
  // Becoming busy again happens under the same lock as the end of the wait:
  // a reload never sees this pool idle while the thread is about to resume.
  WaitForUnblock(pool_lock);
  me->m_busy = true;
  me->m_holds_item = false;
  ++m_busy_count;
}

void BaseThreadsPool::WaitOfIdleStateForAllThreads(bool stop) {
  const int stop_timeout = GetParams().m_stop_timeout;
  // A steady clock: a step of the wall clock must neither end the process
  // early nor let it wait for ever. (The relative waits below run on the
  // threading library's monotonic clock.)
  const std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(stop_timeout);
  boost::unique_lock<boost::mutex> idle(m_idle_mutex);
  if (stop) {
    std::vector<thread_ptr> told;
    {
      boost::lock_guard<boost::mutex> lock(m_pool_mutex);
      for (const auto& entry : m_threads_pool) {
        if (entry.second && entry.second->m_pool_id == m_id) {
          entry.second->m_stop_requested = true;
          told.push_back(entry.second);
        }
      }
    }
    for (const thread_ptr& record : told) {
      Write(m_log, kLogDebug, [&] { return "Send request for cancel thread " + TidText(*record) + "... "; });
    }
    // Threads that a reload held with an item in hand (a stop that came
    // while it waited) leave now and give their items back while whatever
    // follows them still lives, not when the pool goes.
    NotifyRestartWaiters();
  }
  for (;;) {
    const int busy = stop ? GetBusyOrHoldingThreads() : GetBusyThreads();
    if (busy == 0) return;
    Write(m_log, kLogDebug, [&] {
      return "WaitOfIdleStateForAllThreads: " + std::to_string(busy) + " threads still working...";
    });
    if (stop_timeout <= 0) {
      m_idle_cond.wait(idle);
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) m_idle_cond.timed_wait(idle, boost::posix_time::milliseconds(left.count()));
    }
    if (stop_timeout > 0 && std::chrono::steady_clock::now() >= deadline) {
      const int still_busy = stop ? GetBusyOrHoldingThreads() : GetBusyThreads();
      if (still_busy != 0) EndProcessForStuckThreads(m_log, still_busy);
    }
    Write(m_log, kLogDebug, [] {
      return std::string("WaitOfIdleStateForAllThreads: may be some thread stop working: check it");
    });
  }
}

int BaseThreadsPool::GetBusyOrHoldingThreads() {
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  int holding = 0;
  for (const auto& entry : m_threads_pool) {
    const Thread* record = entry.second.get();
    if (record != nullptr && record->m_pool_id == m_id && !record->m_busy && record->m_holds_item) ++holding;
  }
  return m_busy_count + holding;
}

void BaseThreadsPool::CancelThread(const boost::thread::id& id) {
  thread_ptr record;
  bool known = false;
  {
    boost::lock_guard<boost::mutex> lock(m_pool_mutex);
    auto found = m_threads_pool.find(id);
    known = found != m_threads_pool.end();
    if (known && found->second) {
      record = found->second;
      record->m_stop_requested = true;
    }
  }
  if (record) {
    Write(m_log, kLogDebug, [&] { return "Send request for cancel thread " + TidText(*record) + "... "; });
  } else {
    Write(m_log, kLogDebug, [&] {
      return "Skip set cancel for unknown thread " + IdText(id) + ": " +
             (known ? "iter->second.get()==0" : "iter==m_threads_pool.end()");
    });
  }
}

std::vector<BaseThreadsPool::thread_ptr> BaseThreadsPool::DeletionCandidates(bool trimming) {
  // A snapshot under the pool mutex, then MayDeleteThread without it: a
  // derived pool answers under its own wait lock, which comes before the pool
  // mutex in the lock order.
  std::vector<thread_ptr> waiting;
  std::vector<thread_ptr> holders;
  {
    boost::lock_guard<boost::mutex> lock(m_pool_mutex);
    for (const auto& entry : m_threads_pool) {
      const thread_ptr& record = entry.second;
      if (!record || record->m_pool_id != m_id) continue;
      if (trimming && (record->m_stop_requested || record->m_leave_when_idle)) continue;
      (record->m_busy || record->m_holds_item ? holders : waiting).push_back(record);
    }
  }
  std::vector<thread_ptr> candidates;
  for (const auto* group : {&waiting, &holders}) {
    for (const thread_ptr& record : *group) {
      if (MayDeleteThread(record->m_key)) candidates.push_back(record);
    }
  }
  return candidates;
}

void BaseThreadsPool::DeleteThreads(int count) {
  Write(m_log, kLogDebug, [&] { return "BaseThreadsPool::DeleteThreads: call with " + std::to_string(count); });
  if (count == -1) {
    // Every thread goes: tell them all first and wake them once, then join
    // them one by one, so that the pool ends in one round of wake-ups.
    while (GetCurrThreads() != 0) {
      const std::vector<thread_ptr> candidates = DeletionCandidates(false);
      if (candidates.empty()) {
        // m_curr counts a thread that SetMeBusy is starting but has not yet
        // registered; its registration needs the pool mutex, free now.
        boost::this_thread::sleep(boost::posix_time::milliseconds(1));
        continue;
      }
      for (const thread_ptr& record : candidates) CancelThread(record->m_key);
      NotifyRestartWaiters();
      WakeThread(candidates.front()->m_key);
      int stuck = 0;
      for (const thread_ptr& record : candidates) {
        // A thread still running its item uses the pool's members, which go
        // once the pool has been cleared: it must not outlive this call.
        if (!JoinWithin(*record, "Can`t stop thread ") &&
            record->m_key != boost::this_thread::get_id()) {
          ++stuck;
        }
        RemoveThreadRecord(record->m_key);
      }
      if (stuck != 0) EndProcessForStuckThreads(m_log, stuck);
    }
    return;
  }
  // Trimming: a thread told to stop outright would drop the item it may
  // have just taken, and one held by the blocked pool of a reload could not
  // be joined before the reload ends; so each leaves on its own once it holds
  // no item, and removes its record then.
  const std::vector<thread_ptr> candidates = DeletionCandidates(true);
  const std::size_t taken = std::min(candidates.size(), static_cast<std::size_t>(count < 0 ? 0 : count));
  {
    boost::lock_guard<boost::mutex> lock(m_pool_mutex);
    for (std::size_t i = 0; i < taken; ++i) {
      // Removed meanwhile (left on its own): nothing to trim there.
      if (!candidates[i]->m_registered || candidates[i]->m_leave_when_idle) continue;
      candidates[i]->m_leave_when_idle = true;
      ++m_leaving;
    }
  }
  for (std::size_t i = 0; i < taken; ++i) {
    Write(m_log, kLogDebug, [&] { return "Send request for cancel thread " + TidText(*candidates[i]) + "... "; });
  }
  if (taken > 0) WakeThread(candidates.front()->m_key);
  if (taken < static_cast<std::size_t>(count)) {
    Write(m_log, kLogWarn, [&] {
      return "DeleteThreads: can`t find all " + std::to_string(count) + " thread(s) for delete";
    });
  }
}

void BaseThreadsPool::StopThread(Thread& record) {
  const boost::thread::id id = record.m_key;
  CancelThread(id);
  NotifyRestartWaiters();  // a thread held for a restart sees its stop flag
  WakeThread(id);          // a thread waiting for work sees it at its next check
  JoinWithin(record, "Can`t stop thread ");
  RemoveThreadRecord(id);
}

bool BaseThreadsPool::JoinWithin(Thread& record, const char* message) {
  if (!record.m_thread || !record.m_thread->joinable()) return true;
  if (record.m_thread->get_id() == boost::this_thread::get_id()) return false;
  const int stop_timeout = GetParams().m_stop_timeout;
  if (stop_timeout < 1) {
    record.m_thread->join();
    return true;
  }
  if (record.m_thread->timed_join(boost::posix_time::seconds(stop_timeout))) return true;
  Write(m_log, kLogWarn, [&] {
    return message + TidText(record) + " due to timeout by " + std::to_string(stop_timeout) + " seconds";
  });
  return false;
}

void BaseThreadsPool::ClearPool() { DeleteThreads(-1); }
