// BaseThreadsPool: thread life, busy accounting, growth, idle timeouts and
// settings. Blocking, the pause check and stopping are in
// threads_pool_blocking.cpp; statistics in threads_pool_statistics.cpp.
#include "framework/threads_pool.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <stdexcept>

#include "framework/threads_pool_log.h"

using quvex::base::LogClass;
using quvex::base::kLogDebug;
using quvex::base::kLogError;
using threads_pool_log::IdText;
using threads_pool_log::TidText;
using threads_pool_log::Write;

namespace {

// The map owns the records; the thread-specific pointer only names one.
void KeepRecord(BaseThreadsPool::Thread*) {}

// Numbers of the live pools. A new pool takes the lowest free number, so two
// live pools never share one (DeleteThreads selects threads by it).
std::mutex& PoolNumbersMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<int>& PoolNumbers() {
  static std::set<int> numbers;
  return numbers;
}

int TakePoolNumber() {
  std::lock_guard<std::mutex> lock(PoolNumbersMutex());
  int number = 1;
  while (PoolNumbers().count(number) != 0) ++number;
  PoolNumbers().insert(number);
  return number;
}

void GivePoolNumberBack(int number) {
  std::lock_guard<std::mutex> lock(PoolNumbersMutex());
  PoolNumbers().erase(number);
}

BaseThreadsPool::Thread& CallingRecord(const char* where) {
  BaseThreadsPool::Thread* record = BaseThreadsPool::MyThread();
  if (record == nullptr) {
    throw std::logic_error(std::string("BaseThreadsPool::") + where +
                           ": not called by a pool thread");
  }
  return *record;
}

}  // namespace

std::map<boost::thread::id, BaseThreadsPool::thread_ptr> BaseThreadsPool::m_threads_pool;
boost::mutex BaseThreadsPool::m_pool_mutex;
boost::condition_variable_any BaseThreadsPool::m_wait_for_restart_cond;
boost::thread_specific_ptr<BaseThreadsPool::Thread> BaseThreadsPool::m_my_thread(&KeepRecord);
std::atomic<bool> BaseThreadsPool::m_is_stop_process(false);

BaseThreadsPool::Thread::Thread()
    : m_timeout(0, 0),
      m_tid(0),
      m_index(-1),
      m_pool_id(0),
      m_pool(nullptr),
      m_busy(false),
      m_stop_requested(false),
      m_func(nullptr),
      m_arg(0),
      m_holds_item(false),
      m_leave_when_idle(false),
      m_registered(false) {}

BaseThreadsPool::Thread::~Thread() {
  // Nobody is left to join the thread (it left on its idle timeout, or its
  // stopper gave up waiting): let it end on its own.
  if (m_thread && m_thread->joinable()) m_thread->detach();
}

BaseThreadsPool::BaseThreadsPool(int mode)
    : m_id(TakePoolNumber()),
      m_log("thr" + std::to_string(m_id)),
      m_stat_start(0),
      m_curr(0),
      m_busy_count(0),
      m_leaving(0),
      m_pool_mode(mode),
      m_blocked(false) {
  m_log.SetLevel(quvex::base::kLogInfo);
}

BaseThreadsPool::~BaseThreadsPool() {
  LogStatistic();
  GivePoolNumberBack(m_id);
}

BaseThreadsPool::Thread* BaseThreadsPool::MyThread() { return m_my_thread.get(); }

int BaseThreadsPool::GetCurrThreads() {
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  return m_curr;
}

int BaseThreadsPool::GetStayingThreads() {
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  return m_curr - m_leaving;
}

int BaseThreadsPool::GetBusyThreads() {
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  return m_busy_count;
}

QxThreadsPool::Params BaseThreadsPool::GetParams() {
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  return m_params;
}

bool BaseThreadsPool::MayDeleteThread(const boost::thread::id&) { return true; }

// --- thread life -----------------------------------------------------------

// Takes the thread out of its pool on every way out of its body.
class BaseThreadsPool::LeaveOnExit {
 public:
  explicit LeaveOnExit(const thread_ptr& record) : m_record(record) {}
  ~LeaveOnExit() {
    m_record->m_pool->LeavePool(m_record);
    ForgetMyThread();
  }
  LeaveOnExit(const LeaveOnExit&) = delete;
  LeaveOnExit& operator=(const LeaveOnExit&) = delete;

 private:
  const thread_ptr& m_record;
};

// The threading library keeps the thread's function object as long as the
// thread object (which lives in the record) exists; handing the record over
// at the start keeps that copy from keeping the record alive for ever.
class BaseThreadsPool::ThreadEntry {
 public:
  explicit ThreadEntry(const thread_ptr& record) : m_record(record) {}
  void operator()() {
    thread_ptr record;
    record.swap(m_record);
    thread_main(record);
  }

 private:
  thread_ptr m_record;
};

void BaseThreadsPool::thread_main(thread_ptr record) {
  if (m_my_thread.get() != record.get()) m_my_thread.reset(record.get());
  // The creator holds the record's mutex until the record is in the map, so
  // our own removal can never come before the registration.
  { boost::lock_guard<boost::mutex> registered(record->m_mutex); }
  BaseThreadsPool* pool = record->m_pool;
  LeaveOnExit leave(record);
  if (pool->GetParams().m_collect_stat) {
    record->m_busy_since = boost::posix_time::microsec_clock::local_time();
  }
  try {
    if (record->m_func != nullptr) {
      record->m_func(record->m_arg);
    } else {
      pool->MainInfiniteCycle();
    }
  } catch (const QxThreadExitException&) {
    Write(pool->m_log, kLogDebug, [&] {
      return "thread_main: i (tid=" + TidText(*record) + ") received stop signal -> shutdown";
    });
  } catch (const std::exception& e) {
    Write(pool->m_log, kLogError, [&] {
      return std::string("error during execution pool thread function: ") + e.what();
    });
  } catch (...) {
    // A thread interruption or a foreign exception: ending the thread here
    // keeps it from ending the process through std::terminate.
    Write(pool->m_log, kLogError, [] {
      return std::string("error during execution pool thread function: unknown exception");
    });
  }
}

void BaseThreadsPool::ForgetMyThread() { m_my_thread.release(); }

void BaseThreadsPool::LeavePool(const thread_ptr& record) {
  {
    // A stopper that gave up joining this thread has removed the record and
    // may have destroyed the pool since: then leave the pool alone.
    boost::lock_guard<boost::mutex> lock(m_pool_mutex);
    if (!record->m_registered) return;
  }
  // The idle waiter's mutex is taken first (lock order) and let go before the
  // pool mutex: once the record is out of the map and m_pool_mutex is free,
  // ClearPool may finish and the pool may be destroyed, so this thread must
  // not touch the pool after that.
  boost::unique_lock<boost::mutex> idle(m_idle_mutex);
  boost::unique_lock<boost::mutex> pool(m_pool_mutex);
  if (!record->m_registered) return;  // a stopper removed it already
  const bool wake_waiter = (record->m_busy || record->m_holds_item) && m_blocked;
  DeleteThreadRecord(record->m_key);
  if (wake_waiter) m_idle_cond.notify_all();
  idle.unlock();
}

boost::thread::id BaseThreadsPool::CreateThread(thread_func_t function, int argument,
                                                bool busy, bool count) {
  thread_ptr record(new Thread);
  record->m_pool = this;
  record->m_pool_id = m_id;
  record->m_busy = busy;
  record->m_func = function;
  record->m_arg = argument;
  boost::unique_lock<boost::mutex> hold(record->m_mutex);
  try {
    record->m_thread.reset(new boost::thread(ThreadEntry(record)));
  } catch (const boost::thread_resource_error& e) {
    Write(m_log, kLogError, [&] { return std::string("Error in thread creating: ") + e.what(); });
    return boost::thread::id();
  }
  record->m_tid = static_cast<unsigned long>(record->m_thread->native_handle());
  record->m_key = record->m_thread->get_id();
  return AddThreadRecord(record, busy, count);
}

boost::thread::id BaseThreadsPool::AddThreadRecord(const thread_ptr& record, bool busy,
                                                   bool count) {
  int curr = 0;
  bool inserted = false;
  {
    boost::lock_guard<boost::mutex> lock(m_pool_mutex);
    try {
      inserted = m_threads_pool.insert(std::make_pair(record->m_key, record)).second;
    } catch (const std::exception&) {
      inserted = false;
    }
    if (!inserted) {
      record->m_stop_requested = true;  // it leaves at its first stop check
    } else {
      record->m_registered = true;
      if (count) ++m_curr;
      record->m_index = m_curr;
      if (busy) {
        ++m_busy_count;
        if (m_params.m_collect_stat) SampleBusy();
      }
      curr = m_curr;
    }
  }
  if (!inserted) {
    Write(m_log, kLogError, [&] { return "Error in insert new thread " + TidText(*record) + " to map"; });
    return boost::thread::id();
  }
  Write(m_log, kLogDebug, [&] {
    return "Add thread " + TidText(*record) + " (" + std::to_string(curr) + ")";
  });
  return record->m_key;
}

bool BaseThreadsPool::DeleteThreadRecord(const boost::thread::id& id) {
  auto found = m_threads_pool.find(id);
  if (found == m_threads_pool.end() || !found->second) return false;
  Thread& record = *found->second;
  BaseThreadsPool* owner = record.m_pool;
  record.m_registered = false;
  if (record.m_busy) {
    record.m_busy = false;
    --owner->m_busy_count;
  }
  if (record.m_leave_when_idle) --owner->m_leaving;
  --owner->m_curr;
  m_threads_pool.erase(found);
  return true;
}

void BaseThreadsPool::RemoveThreadRecord(const boost::thread::id& id) {
  bool removed = false;
  {
    boost::lock_guard<boost::mutex> lock(m_pool_mutex);
    removed = DeleteThreadRecord(id);
  }
  if (!removed) {
    Write(m_log, kLogDebug, [] { return std::string("DeleteThreadRecord: can`t find record: already deleted"); });
  }
}

BaseThreadsPool::thread_ptr BaseThreadsPool::FindThread(const boost::thread::id& id) {
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  auto found = m_threads_pool.find(id);
  return found == m_threads_pool.end() ? thread_ptr() : found->second;
}

// --- busy accounting ---------------------------------------------------------

void BaseThreadsPool::SetMeBusy() {
  Thread& me = CallingRecord("SetMeBusy");
  bool grow = false;
  int curr = 0;
  int max = 0;
  int type = 0;
  bool stat = false;
  {
    boost::unique_lock<boost::mutex> lock(m_pool_mutex);
    if (!me.m_registered) throw QxThreadExitException();  // removed by a stopper
    if (m_blocked) {
      me.m_holds_item = true;
      WaitForUnblock(lock);
      me.m_holds_item = false;
    }
    me.m_busy = true;
    ++m_busy_count;
    stat = m_params.m_collect_stat;
    if (stat) {
      me.m_busy_since = boost::posix_time::microsec_clock::local_time();
      SampleBusy();
    } else {
      // No start for this item: should a reload switch statistics on while
      // it is held, its end must not be timed from an earlier item's start.
      me.m_busy_since = boost::posix_time::ptime();
    }
    max = m_params.m_max;
    type = m_params.m_type;
    // A thread leaving without an item in hand (on its idle timeout, or
    // trimmed while idle) takes no further item: counted as idle, it would
    // keep the pool from growing, and once gone leave every item after this
    // one to wait for a busy thread.
    const int threads = m_curr - IdleLeavingThreads();
    if (threads == m_busy_count && (type != QxThreadsPool::T_MIN_MAX || threads < max)) {
      ++m_curr;  // reserves the place: concurrent callers see no shortage
      grow = true;
      curr = m_curr;
    }
  }
  if (grow) {
    Write(m_log, kLogDebug, [&] {
      return "type=" + std::to_string(type) + " curr=" + std::to_string(curr) +
             " max=" + std::to_string(max) + " -> create new thread";
    });
    const bool failed = CreateThread(nullptr, 0, false, false) == boost::thread::id();
    if (failed) {
      boost::lock_guard<boost::mutex> lock(m_pool_mutex);
      --m_curr;
    }
    if (stat) {
      boost::lock_guard<boost::mutex> lock(m_stat_mutex);
      if (failed) ++m_counts.m_create_fails;
      ++m_counts.m_create_requests;
    }
  }
  if (m_log.IsDebugEnabled()) {
    int idle = 0;
    {
      boost::lock_guard<boost::mutex> lock(m_pool_mutex);
      idle = m_curr - m_busy_count;
    }
    m_log.Write(kLogDebug, ("SetMeBusy: set what i busy (" + std::to_string(idle) + ")").c_str());
  }
}

void BaseThreadsPool::SetMeFree() {
  Thread& me = CallingRecord("SetMeFree");
  int time = -1;
  bool stop = false;
  bool blocked = false;
  int busy = 0;
  {
    boost::lock_guard<boost::mutex> lock(m_pool_mutex);
    if (me.m_busy) {
      me.m_busy = false;
      --m_busy_count;
      if (m_params.m_collect_stat && !me.m_busy_since.is_special()) {
        const boost::posix_time::time_duration spent =
            boost::posix_time::microsec_clock::local_time() - me.m_busy_since;
        time = static_cast<int>(spent.total_milliseconds());
      }
    }
    stop = me.m_stop_requested || me.m_leave_when_idle;
    blocked = m_blocked;
    busy = m_busy_count;
  }
  if (time >= 0) AddProcessingTime(time);
  if (stop) {
    NotifyIdleWaiter();
    throw QxThreadExitException();
  }
  if (blocked) NotifyIdleWaiter();
  Write(m_log, kLogDebug, [&] {
    return "SetMeFree: set what i free (" + std::to_string(busy) + ") time=" + std::to_string(time);
  });
}

void BaseThreadsPool::NotifyIdleWaiter() {
  boost::lock_guard<boost::mutex> lock(m_idle_mutex);
  m_idle_cond.notify_all();
}

int BaseThreadsPool::IdleLeavingThreads() const {
  if (m_leaving == 0) return 0;
  int count = 0;
  for (const auto& entry : m_threads_pool) {
    const Thread* record = entry.second.get();
    if (record != nullptr && record->m_pool_id == m_id && record->m_leave_when_idle &&
        !record->m_busy && !record->m_holds_item) {
      ++count;
    }
  }
  return count;
}

// --- idle timeout --------------------------------------------------------------

int BaseThreadsPool::GetIdleTimeout() {
  Thread& me = CallingRecord("GetIdleTimeout");
  int index = 0;
  int min = 0;
  int free_time = 0;
  {
    boost::lock_guard<boost::mutex> lock(m_pool_mutex);
    index = me.m_index;
    min = m_params.m_min;
    free_time = m_params.m_free_time;
  }
  if (index > min) return free_time < 0 ? 0 : free_time;
  Write(m_log, kLogDebug, [&] {
    return "thread " + std::to_string(index) + " in lower part (" + std::to_string(min) +
           "): infinite timeout";
  });
  return 0;
}

void BaseThreadsPool::CheckForStop() {
  Thread& me = CallingRecord("CheckForStop");
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  IdleStopCheck(me);
}

void BaseThreadsPool::StopCheck(Thread& record) {
  if (record.m_stop_requested) throw QxThreadExitException();
}

void BaseThreadsPool::IdleStopCheck(Thread& record) {
  if (record.m_stop_requested || record.m_leave_when_idle) throw QxThreadExitException();
}

void BaseThreadsPool::ExitOnIdleTimeout() {
  Thread& me = CallingRecord("ExitOnIdleTimeout");
  bool stopping = false;
  {
    boost::lock_guard<boost::mutex> lock(m_pool_mutex);
    stopping = me.m_stop_requested;  // a stopper will join this thread
    if (!stopping && !me.m_leave_when_idle) {
      // Ordinals are never renumbered: a trim or a failed body can take the
      // threads within the minimum and leave only timed ones, which would
      // all time out and leave no worker for the next item. So whether an
      // idle thread may go is decided here, against the threads that stay,
      // and a thread that goes counts as leaving at once, so that two
      // threads timing out together cannot both go below the minimum.
      const int staying = m_curr - m_leaving;
      if (staying <= m_params.m_min) {
        me.m_index = staying;
        return;
      }
      me.m_leave_when_idle = true;
      ++m_leaving;
    }
  }
  Write(m_log, kLogDebug, [&] { return "I (tid=" + TidText(me) + ") going to shutdown..."; });
  if (!stopping) {
    // Nobody will join this thread. Its thread object is detached when the
    // record is released, not here: a stopper that chose this thread in the
    // meantime may be joining that same object, and only the last owner of
    // the record may touch it without a lock.
    Write(m_log, kLogDebug, [&] {
      return "Timeout event after " + std::to_string(GetIdleTimeout()) + " sec";
    });
  }
  throw QxThreadExitException();
}

// --- settings --------------------------------------------------------------------

int BaseThreadsPool::Init(LogClass& log, const QxThreadsPool::Params& params) {
  if (!params.m_log_level.empty()) {
    m_log.Inherit(log, params.m_log_level);
  } else {
    m_log.CopySettings(log);
  }
  if (GetParams().m_collect_stat) {
    LogStatistic();  // the period goes on
  } else if (params.m_collect_stat) {
    // A new period: the counts of an earlier one, from before statistics
    // were switched off, do not belong to it.
    ResetStatistic();
    m_stat_start = ::time(nullptr);
  }
  {
    // Before any thread starts: a new thread that is busy at once decides
    // whether to grow by these settings, and with the old ones (the defaults
    // at start-up) a pool of one could start two.
    boost::lock_guard<boost::mutex> lock(m_pool_mutex);
    m_params = params;
  }
  int target = params.m_min;
  if (m_pool_mode == 1 && params.m_type == 0) {
    target = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)) + 1;
  }
  // Trimmed threads that have not left yet do not count: they are going.
  for (int missing = target - GetStayingThreads(); missing > 0; --missing) {
    if (CreateThread(nullptr, 0, false, true) == boost::thread::id()) break;
  }
  if (params.m_type == QxThreadsPool::T_MIN_MAX) {
    const int surplus = GetStayingThreads() - params.m_max;
    if (surplus > 0) DeleteThreads(surplus);
  }
  Write(m_log, kLogDebug, [&] {
    return "init: threads " + std::to_string(target) + "/" + std::to_string(GetCurrThreads()) +
           "/" + std::to_string(params.m_max) + " type=" + std::to_string(params.m_type) +
           ", timeout=" + std::to_string(params.m_free_time) +
           ", stat=" + (params.m_collect_stat ? "1" : "0");
  });
  return params.m_stop_timeout;
}
