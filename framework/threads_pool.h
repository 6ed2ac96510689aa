// BaseThreadsPool: the framework's pool of worker threads.
//
// A daemon derives its pool from it (usually through
// ThreadsPoolWithStopByCondition) and supplies MainInfiniteCycle, the body
// every pool thread runs: wait for an item, SetMeBusy, work, SetMeFree. The
// base starts the threads, keeps one record per thread in a process-wide map,
// counts the busy ones, starts one more thread when every thread is busy (up to
// the maximum for T_MIN_MAX), lets threads above the minimum leave after their
// idle timeout, applies new settings (Init) and keeps statistics.
//
// For a reload or a shutdown the main thread blocks the pool (BlockForRestart)
// and waits until no thread is busy (WaitOfIdleStateForAllThreads). Threads
// notice the block when they next become busy (SetMeBusy holds them), finish an
// item (SetMeFree wakes the waiter) or reach the pause check inside an IPC or
// descriptor wait (PauseIfBlocked marks them idle and holds them). Once the
// process-wide stop flag is set (SetStopProcess) the pause check holds nobody.
// A thread told to stop leaves by QxThreadExitException at its next stop check.
//
// Lifetime: every pool thread holds shared ownership of its record, so the
// record outlives every use of it; the thread's own exit path removes the
// record from the map and gives back its busy count. The base destructor stops
// no thread: a derived pool whose threads use its members must call ClearPool()
// at the start of its own destructor, before those members go
// (ThreadsPoolWithStopByCondition's destructor then finds nothing left).
//
// Locking. m_pool_mutex (process-wide) guards the map, every pool's m_curr,
// m_busy_count, m_leaving, m_blocked and m_params, and every record's m_busy,
// m_holds_item, m_leave_when_idle, m_registered and m_stop_requested. Lock
// order, outermost first:
//   a record's m_mutex, a pool's m_idle_mutex, a derived pool's wait lock
//   (m_stop_mutex, the check queue's mutex)  ->  m_pool_mutex  ->  m_stat_mutex.
// m_pool_mutex is never held while a thread is started, woken, joined or
// detached, and never while one of the outer locks is taken; DeleteThreads asks
// MayDeleteThread (which takes m_stop_mutex) only after letting it go.
// Thread-safety: the operations a pool thread calls on its own pool are marked
// below; everything else runs on the main thread.
#ifndef QUVEX_FRAMEWORK_THREADS_POOL_H_
#define QUVEX_FRAMEWORK_THREADS_POOL_H_

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/thread/tss.hpp>

#include "base/qx_log.h"
#include "framework/descriptor_timeout.h"
#include "framework/pool_params.h"

// Thrown inside a pool thread to end it quietly. Deliberately not a
// std::exception, so that handlers of std::exception in the thread's work let
// it pass; only the pool's thread entry catches it.
class QxThreadExitException {};

class BaseThreadsPool {
 public:
  // An optional body other than MainInfiniteCycle, and its argument.
  typedef int (*thread_func_t)(int);

  // The record of one pool thread. Owned jointly by the map and by the thread
  // itself (which keeps it until its last line), and by a stopper while it
  // stops the thread.
  struct Thread {
    Thread();
    ~Thread();  // a boost::thread neither joined nor detached is detached

    Timeout m_timeout;                        // end 0, never used by the pool
    std::unique_ptr<boost::thread> m_thread;  // set before the record is registered
    unsigned long m_tid;                      // native handle, for messages
    int m_index;              // ordinal in the pool (-1 until registered)
    int m_pool_id;
    BaseThreadsPool* m_pool;
    bool m_busy;              // under m_pool_mutex
    bool m_stop_requested;    // under m_pool_mutex
    boost::mutex m_mutex;     // held by the creator until registration
    thread_func_t m_func;
    int m_arg;
    // Own thread only; not a date while the item was taken with statistics
    // off (its end then counts no processing time).
    boost::posix_time::ptime m_busy_since;
    // Held for a restart with an item in hand: in SetMeBusy, or paused inside
    // a wait (under m_pool_mutex). Trimming takes such threads last.
    bool m_holds_item;
    // Trimmed: leave at the next point where no item is in hand (the wait for
    // work, SetMeFree), so that no item is dropped. Also set by a thread that
    // leaves on its idle timeout (under m_pool_mutex).
    bool m_leave_when_idle;
    // In the map (under m_pool_mutex). A thread whose record a stopper has
    // removed takes no new item.
    bool m_registered;
    boost::thread::id m_key;  // the map key, kept for messages after a join
  };
  typedef boost::shared_ptr<Thread> thread_ptr;

  // The pool's number is the lowest one not used by another live pool, so a
  // pool created after the only other one was destroyed reuses its number.
  explicit BaseThreadsPool(int mode);
  // LogStatistic; gives the number back. Stops no thread (see above).
  virtual ~BaseThreadsPool();

  BaseThreadsPool(const BaseThreadsPool&) = delete;
  BaseThreadsPool& operator=(const BaseThreadsPool&) = delete;

  // Applies new settings: pool log level, statistics period (switching
  // statistics on starts a period with zero counts), starts threads up
  // to the minimum (processors + 1 for mode 1 and type 0), trims a T_MIN_MAX
  // pool above the maximum (idle threads first). Returns the new stop timeout.
  virtual int Init(quvex::base::LogClass& log, const QxThreadsPool::Params& params);
  // Stops and removes every thread of the pool.
  virtual void ClearPool();
  // Marks the pool blocked; wakes nobody.
  virtual void BlockForRestart();
  // Releases the pool and every thread held for it.
  virtual void UnblockAfterRestart();
  // With statistics on, appends a statistics block to `file` and starts a new
  // period; ERROR and nothing reset when the block cannot be written whole.
  virtual void AppendStatistic(const std::string& file);

  // --- called by a pool thread on its own pool -----------------------------
  // After taking an item. Holds the thread while the pool is blocked (leaves by
  // QxThreadExitException when told to stop), marks it busy and grows the pool
  // by one thread when no idle thread is left (one leaving with no item in
  // hand is not idle; nor does it count against the maximum).
  void SetMeBusy();
  // After finishing an item (and harmlessly before each wait). Marks the
  // thread idle, wakes the waiter of a blocked pool, and leaves by
  // QxThreadExitException when the thread was told to stop.
  void SetMeFree();
  // The calling thread's idle timeout in seconds: the free time for threads
  // whose ordinal is above the minimum, else 0 (no limit).
  int GetIdleTimeout();
  // Under m_pool_mutex: QxThreadExitException when the calling thread was told
  // to stop (or trimmed). Called by a wait for work, under its own lock,
  // before each wait.
  void CheckForStop();
  // Called when a wait for work ran out the idle timeout: ends the calling
  // thread (QxThreadExitException), unless the pool would then keep fewer
  // than its minimum of threads. That thread stays instead: it takes a place
  // within the minimum (GetIdleTimeout then gives 0) and the call returns,
  // for the caller to wait on without a limit.
  void ExitOnIdleTimeout();
  // The pause check of the IPC waits: nothing once the process stops, else
  // PauseIfBlocked.
  void CheckForPause();
  // Holds the calling pool thread while its pool is blocked: a busy one is
  // marked idle for the time held. Leaves by QxThreadExitException when told to
  // stop. Also called by Timeout's descriptor waits.
  void PauseIfBlocked();

  // --- counts (any thread) -------------------------------------------------
  int GetCurrThreads();
  int GetBusyThreads();
  // GetCurrThreads without the threads that are leaving (trimmed, or on
  // their idle timeout) and have not left yet.
  int GetStayingThreads();
  bool IsBlocked();
  // The current settings (a copy taken under the lock).
  QxThreadsPool::Params GetParams();

  // --- stopping (main thread) ----------------------------------------------
  // Returns when no thread of the pool is busy; with stop, every thread of the
  // pool is told to stop first, and the threads held with an item in hand
  // (by a reload the stop came during) are woken and waited for too, until
  // they have left. When the stop timeout (steady clock; <= 0 = no bound)
  // runs out with threads still busy: FATAL "<n> threads not stopped yet ->
  // abort execution!", then _exit(1) when QX_FORCE_EXIT is set, else abort.
  void WaitOfIdleStateForAllThreads(bool stop);
  // Tells one thread to stop (it leaves at its next stop check).
  void CancelThread(const boost::thread::id& id);
  // -1: stops, joins and removes every thread of the pool; a thread that has
  // not ended within the stop timeout ends the process as
  // WaitOfIdleStateForAllThreads does (after the WARN "Can`t stop thread
  // ..."), since the pool's members go once it is cleared. Otherwise trims
  // `count` threads, those waiting for work first: each is told to leave at
  // its next point without an item in hand (its wait for work, or SetMeFree
  // once its current item is done) and removes itself then, so trimming never
  // drops an item and never waits for a thread held by a blocked pool. WARN
  // "DeleteThreads: can`t find all <count> thread(s) for delete" when the pool
  // has fewer threads left to trim.
  void DeleteThreads(int count);
  // Tells the thread to stop, wakes it and joins it within the stop timeout,
  // then removes its record.
  void StopThread(Thread& record);

  // Statistics: one block to the stream; DEBUG lines; see AppendStatistic.
  void PrintStatistic(std::ostream& out);
  void LogStatistic();

  // Record lookup and removal; RemoveThreadRecord and FindThread take the lock.
  void RemoveThreadRecord(const boost::thread::id& id);
  thread_ptr FindThread(const boost::thread::id& id);

  // The process-wide stop flag: set once when the process starts to stop,
  // never reset. From then on the pause check holds nobody.
  static void SetStopProcess();
  static bool IsStopProcess();
  // The calling thread's record; null outside pool threads.
  static Thread* MyThread();

 protected:
  // The body of every pool thread; see the file comment. An exception that
  // leaves it ends the thread (QxThreadExitException quietly).
  virtual void MainInfiniteCycle() = 0;
  // Wakes a thread that is about to be stopped so that it sees its stop flag.
  virtual void WakeThread(const boost::thread::id& id) = 0;
  // May DeleteThreads take this thread? The base answers true.
  virtual bool MayDeleteThread(const boost::thread::id& id);

  // Starts a thread running `function` (or MainInfiniteCycle when null);
  // returns its id, or the empty id when it could not be started or
  // registered. `count` adds it to m_curr; `busy` starts it busy.
  boost::thread::id CreateThread(thread_func_t function, int argument,
                                 bool busy, bool count);

  // Notifies every thread held for a restart (any pool); they re-check.
  void NotifyRestartWaiters();
  // The busy threads and those held with an item in hand.
  int GetBusyOrHoldingThreads();
  // Joins the record's thread within the stop timeout; false after the WARN
  // "Can`t stop <what> thread ..." when it did not end in time.
  bool JoinWithin(Thread& record, const char* what);
  // The pool log.
  quvex::base::LogClass& PoolLog() { return m_log; }

 private:
  // The thread entry: takes a reference to the record for the thread's life.
  class ThreadEntry;
  static void thread_main(thread_ptr record);
  boost::thread::id AddThreadRecord(const thread_ptr& record, bool busy, bool count);
  // Under m_pool_mutex: removes the record, lowers its pool's m_curr (and
  // m_busy_count when it was busy). False when the map holds no such record.
  static bool DeleteThreadRecord(const boost::thread::id& id);
  // The removal on a thread's own way out (run by LeaveOnExit); wakes the idle
  // waiter when the thread left busy from a blocked pool.
  class LeaveOnExit;
  void LeavePool(const thread_ptr& record);
  static void ForgetMyThread();
  // Under m_pool_mutex; see WaitForUnblock in the file comment.
  void WaitForUnblock(boost::unique_lock<boost::mutex>& pool_lock);
  // The stop checks: StopCheck where an item may be in hand (only a stop
  // leaves there), IdleStopCheck where none is (a trimmed thread leaves too).
  static void StopCheck(Thread& record);
  static void IdleStopCheck(Thread& record);
  // Under m_pool_mutex: the threads counted in m_curr that are leaving with
  // no item in hand; they take no further item.
  int IdleLeavingThreads() const;
  void SampleBusy();
  // The counts of a statistics period.
  struct StatCounts {
    int m_busy_max = 0;
    unsigned int m_busy_samples = 0;
    uint64_t m_busy_sum = 0;
    int m_create_fails = 0;
    unsigned int m_create_requests = 0;
    int m_max_time = 0;
    unsigned int m_processed = 0;
    int m_total_time = 0;
  };
  // The counts of the statistics period; with `reset` they are zeroed in the
  // same step (not the start).
  StatCounts ReadStatistic(bool reset);
  // Adds counts taken for a block that could not be written to the period's.
  void GiveStatisticBack(const StatCounts& counts);
  // Zeroes the counts of the statistics period (not the start).
  void ResetStatistic();
  void PrintStatistic(std::ostream& out, const StatCounts& counts);
  void NotifyIdleWaiter();
  void AddProcessingTime(int msec);
  // This pool's records that DeleteThreads may take, those waiting for work
  // first; with `trimming`, none that is already stopping or trimmed.
  std::vector<thread_ptr> DeletionCandidates(bool trimming);

  static std::map<boost::thread::id, thread_ptr> m_threads_pool;
  static boost::mutex m_pool_mutex;
  static boost::condition_variable_any m_wait_for_restart_cond;
  static boost::thread_specific_ptr<Thread> m_my_thread;
  static std::atomic<bool> m_is_stop_process;

  const int m_id;
  quvex::base::LogClass m_log;
  QxThreadsPool::Params m_params;

  boost::mutex m_stat_mutex;
  StatCounts m_counts;  // guarded by m_stat_mutex
  time_t m_stat_start;  // main thread only

  int m_curr;
  int m_busy_count;
  // Threads still counted in m_curr that are leaving: trimmed, or gone on
  // their idle timeout (under m_pool_mutex).
  int m_leaving;

  boost::mutex m_idle_mutex;
  boost::condition_variable_any m_idle_cond;

  const int m_pool_mode;
  bool m_blocked;
};

// A pool whose threads wait for work on a condition the pool does not own
// (the daemon's check queue). Waking a thread to stop, and releasing the pool
// after a restart, notify every waiter of that condition under its mutex.
// m_listen_thread names one thread that ClearPool stops first and trimming
// never takes; nothing in this system sets it.
//
// The condition and its mutex must outlive the pool; the destructor calls
// ClearPool, and a derived pool calls it itself first when its threads use its
// members. Lock order: m_stop_mutex before BaseThreadsPool's pool mutex.
class ThreadsPoolWithStopByCondition : public BaseThreadsPool {
 public:
  ThreadsPoolWithStopByCondition(int mode, boost::mutex& stop_mutex,
                                 boost::condition_variable_any& stop_cond);
  ~ThreadsPoolWithStopByCondition() override;

  void ClearPool() override;
  void UnblockAfterRestart() override;

 protected:
  void WakeThread(const boost::thread::id& id) override;
  bool MayDeleteThread(const boost::thread::id& id) override;

  boost::thread::id m_listen_thread;  // under m_stop_mutex
  boost::condition_variable_any& m_stop_cond;
  boost::mutex& m_stop_mutex;
  bool m_clearing;  // under m_stop_mutex
};

#endif  // QUVEX_FRAMEWORK_THREADS_POOL_H_
