// The thread pool's own account of its threads: settings applied by Init,
// idle timeouts, trimming, failing bodies, and the statistics file.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "framework/pool_params.h"
#include "framework/support/pool_test_support.h"
#include "framework/threads_pool.h"
#include "framework/threads_pool_internal.h"
#include "sessions/support/test_server.h"
#include "standins/testdaemon/job_pool.h"

namespace {

using QxThreadsPool::Params;
using quvex::base::Log;
using quvex::test::WaitUntil;
using quvex::test_support::Gate;
using quvex::test_support::ReadWholeFile;
using quvex::test_support::ScratchDir;
using quvex::test_support::SyslogCapture;
using testdaemon::JobPool;

constexpr std::chrono::seconds kPatience{20};

Params Settings(const char* text) { return Params::Parse(text, 120, nullptr); }

// Makes `count` workers busy until the gate opens.
void OccupyWorkers(JobPool& pool, Gate& gate, int count) {
  for (int i = 0; i < count; ++i) pool.Push([&gate] { gate.Wait(); });
  ASSERT_TRUE(WaitUntil([&] { return pool.GetBusyThreads() == count; }, kPatience));
}

// Runs two items at once to their end: the period then holds a busy maximum
// of 2 and two requests for new threads.
void RunTwoItemsAtOnce(JobPool& pool) {
  Gate gate;
  OccupyWorkers(pool, gate, 2);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.GetBusyThreads() == 0; }, kPatience));
}

TEST(PoolThreadsTest, InitStartsTheMinimumAndLogsTheSettings) {
  SyslogCapture lines;
  JobPool pool;
  EXPECT_EQ(120, pool.Init(Log, Settings("2-20")));
  EXPECT_EQ(2, pool.GetCurrThreads());
  EXPECT_EQ(0, pool.GetBusyThreads());
  EXPECT_TRUE(lines.HasLineEndingWith("init: threads 2/2/20 type=2, timeout=120, stat=0"));
  EXPECT_EQ(0, pool.Init(Log, Settings("3-20,stop_timeout=0")));
  EXPECT_EQ(3, pool.GetCurrThreads());
}

// A pool whose log level a test may change while its threads run.
class PoolWithLog : public JobPool {
 public:
  using JobPool::PoolLog;
};

// While it lives, the first thread that writes a pool line holding `text` is
// held at that line, as a scheduler may hold it, while `action` runs on it:
// under the log's lock, so every other thread that writes a line waits.
// Meanwhile the pool writes no debug lines, so that its other threads pass
// without waiting for the log. Lines go on to the sink installed before.
class HoldAtLine {
 public:
  HoldAtLine(PoolWithLog& pool, const char* text, std::function<void()> action)
      : m_pool(pool), m_text(text), m_action(std::move(action)) {
    s_current = this;
    m_previous = quvex::base::SetSyslogSink(&Sink);
  }
  ~HoldAtLine() {
    quvex::base::SetSyslogSink(m_previous);
    s_current = nullptr;
  }
  HoldAtLine(const HoldAtLine&) = delete;
  HoldAtLine& operator=(const HoldAtLine&) = delete;

  // True once the action has run and the held thread went on.
  bool Done() const { return m_done; }

 private:
  static void Sink(int priority, const char* line) {
    HoldAtLine* hold = s_current.load();
    if (hold == nullptr) return;
    if (hold->m_previous != nullptr) hold->m_previous(priority, line);
    if (hold->m_done || std::strstr(line, hold->m_text) == nullptr) return;
    hold->m_pool.PoolLog().SetLevel(quvex::base::kLogInfo);
    hold->m_action();
    hold->m_pool.PoolLog().SetLevel(quvex::base::kLogDebug);
    hold->m_done = true;
  }

  static std::atomic<HoldAtLine*> s_current;
  PoolWithLog& m_pool;
  const char* m_text;
  std::function<void()> m_action;
  quvex::base::SyslogSink m_previous = nullptr;
  std::atomic<bool> m_done{false};
};

std::atomic<HoldAtLine*> HoldAtLine::s_current{nullptr};

// A thread busy at once decides at once whether the pool grows: by the
// settings being applied, never by the ones before them (the defaults, at
// start-up). Init is held at its last line until its first thread is busy.
TEST(PoolThreadsTest, AThreadBusyAtOnceGrowsThePoolOnlyWithinTheNewMaximum) {
  SyslogCapture lines;  // routes the log to the syslog seam
  PoolWithLog pool;
  Gate gate;
  pool.Push([&gate] { gate.Wait(); });
  pool.Push([] {});
  {
    HoldAtLine hold(pool, "init: threads ", [&pool] {
      WaitUntil([&pool] { return pool.GetBusyThreads() > 0; }, std::chrono::seconds(5));
    });
    pool.Init(Log, Settings("1-1"));
  }
  EXPECT_EQ(1, pool.GetBusyThreads());
  EXPECT_EQ(1, pool.GetCurrThreads());
  EXPECT_EQ(1u, pool.Queued());
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.Queued() == 0u; }, kPatience));
}

// A thread leaving on its idle timeout is no idle thread any more: one that
// becomes busy before it has gone grows the pool, else the next job would
// wait for a busy one although the maximum allows another thread.
TEST(PoolThreadsTest, AThreadLeavingOnItsIdleTimeoutIsNotCountedAsIdle) {
  SyslogCapture lines;
  PoolWithLog pool;
  pool.Init(Log, Settings("1-2,timeout=1"));
  Gate first;
  OccupyWorkers(pool, first, 1);  // starts the second thread, which times out
  first.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.GetBusyThreads() == 0; }, kPatience));
  ASSERT_EQ(2, pool.GetCurrThreads());
  Gate gate;
  std::atomic<bool> ran{false};
  int staying = 0;
  HoldAtLine hold(pool, ") going to shutdown...", [&] {
    pool.Push([&gate] { gate.Wait(); });
    WaitUntil([&pool] { return pool.GetBusyThreads() == 1; }, std::chrono::seconds(5));
    staying = pool.GetStayingThreads();
    pool.Push([&ran] { ran = true; });
  });
  ASSERT_TRUE(WaitUntil([&] { return hold.Done(); }, kPatience));
  EXPECT_EQ(2, staying);
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }, kPatience));
  gate.Open();
  // The gate's waiter is gone before the gate is.
  ASSERT_TRUE(WaitUntil([&] { return pool.GetBusyThreads() == 0; }, kPatience));
}

TEST(PoolThreadsTest, MinimumAboveTheMaximumIsTrimmedBackToTheMaximum) {
  // As "1500" parses (minimum 1500, maximum 1000), on a smaller scale.
  Params params;
  params.m_min = 5;
  params.m_max = 3;
  JobPool pool;
  pool.Init(Log, params);
  ASSERT_TRUE(WaitUntil([&] { return pool.GetCurrThreads() == 3; }, kPatience));
}

TEST(PoolThreadsTest, GrownThreadLeavesAfterItsIdleTimeout) {
  SyslogCapture lines;
  JobPool pool;
  pool.Init(Log, Settings("1-2,timeout=1"));
  Gate gate;
  OccupyWorkers(pool, gate, 2);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.GetCurrThreads() == 1; }, kPatience));
  EXPECT_TRUE(lines.HasLineEndingWith(") going to shutdown..."));
  EXPECT_TRUE(lines.HasLineEndingWith("Timeout event after 1 sec"));
  EXPECT_TRUE(lines.HasLineEndingWith("thread 1 in lower part (1): infinite timeout"));
}

TEST(PoolThreadsTest, TrimmingMoreThreadsThanThePoolHasWarns) {
  SyslogCapture lines;
  JobPool pool;
  pool.Init(Log, Settings("2-2"));
  pool.DeleteThreads(3);
  EXPECT_TRUE(lines.HasLineEndingWith("DeleteThreads: can`t find all 3 thread(s) for delete"));
  ASSERT_TRUE(WaitUntil([&] { return pool.GetCurrThreads() == 0; }, kPatience));
}

// Clearing a pool whose worker runs its item beyond the stop timeout: the
// pool's members go once it is cleared, so the process ends, as it does when
// a reload's wait runs out, instead of leaving the worker on a destroyed pool.
TEST(PoolThreadsDeathTest, ClearingAPoolUnderAWorkerStuckBeyondTheStopTimeoutEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("QX_FORCE_EXIT", "1", 1);
        Gate* gate = new Gate;  // never freed: the worker may still wait on it
        std::unique_ptr<JobPool> pool(new JobPool);
        pool->Init(Log, Settings("1-1,stop_timeout=1"));
        pool->Push([gate] { gate->Wait(); });
        if (!WaitUntil([&] { return pool->GetBusyThreads() == 1; }, kPatience)) std::_Exit(2);
        pool.reset();
        // Only a pool that left its worker running gets here.
        gate->Open();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

// A pool whose body fails: with a std::exception, then with a foreign one.
class FailingPool : public ThreadsPoolWithStopByCondition {
 public:
  FailingPool() : ThreadsPoolWithStopByCondition(0, m_mutex, m_cond) {}
  ~FailingPool() override { ClearPool(); }

 protected:
  void MainInfiniteCycle() override {
    if (m_calls++ == 0) throw std::runtime_error("broken body");
    throw 42;
  }

 private:
  boost::mutex m_mutex;
  boost::condition_variable_any m_cond;
  std::atomic<int> m_calls{0};
};

TEST(PoolThreadsTest, FailingBodyEndsOnlyItsThread) {
  SyslogCapture lines;
  FailingPool pool;
  pool.Init(Log, Settings("2-2"));
  ASSERT_TRUE(WaitUntil([&] { return pool.GetCurrThreads() == 0; }, kPatience));
  EXPECT_TRUE(lines.HasLineEndingWith("error during execution pool thread function: broken body"));
  EXPECT_TRUE(lines.HasLineEndingWith("error during execution pool thread function: unknown exception"));
}

TEST(PoolThreadsTest, StatisticsBlocksAreAppendedAndStartAFreshPeriod) {
  ScratchDir dir;
  const std::string file = dir / "thr.txt";
  JobPool pool;
  pool.Init(Log, Settings("1-3,stat=yes"));
  RunTwoItemsAtOnce(pool);
  pool.AppendStatistic(file);
  pool.AppendStatistic(file);
  const std::string text = ReadWholeFile(file);
  const std::string::size_type second = text.find("start:", text.find("start:") + 1);
  ASSERT_NE(std::string::npos, second);
  const std::string first_block = text.substr(0, second);
  const std::string second_block = text.substr(second);
  EXPECT_NE(std::string::npos, first_block.find("min = 1 max = 3 type = 2 freetime = 120\n"));
  EXPECT_NE(std::string::npos, first_block.find("busy max = 2 avg = "));
  EXPECT_NE(std::string::npos, first_block.find("requests for new threads = 2 ("))
      << first_block;
  EXPECT_NE(std::string::npos, second_block.find("busy max = 0 avg = 0\n"));
  EXPECT_NE(std::string::npos, second_block.find("requests for new threads = 0 (0 num/sec)\n"));
  EXPECT_NE(std::string::npos, second_block.find("creating fails = 0\n"));
  EXPECT_NE(std::string::npos, second_block.find("max processing time = 0 ms; avg = 0 ms\n"));
  EXPECT_NE(std::string::npos, second_block.find("curr = 3 busy = 0\ncurr = 3 busy = 0\n"));
}

// Statistics switched off by one reload and on again by the next start a
// period of their own: the counts from before the switch-off are not in it.
TEST(PoolThreadsTest, StatisticsSwitchedOnAgainStartFromZero) {
  ScratchDir dir;
  const std::string file = dir / "thr.txt";
  JobPool pool;
  pool.Init(Log, Settings("1-3,stat=yes"));
  RunTwoItemsAtOnce(pool);
  pool.Init(Log, Settings("1-3,stat=no"));
  pool.Init(Log, Settings("1-3,stat=yes"));
  pool.AppendStatistic(file);
  const std::string text = ReadWholeFile(file);
  EXPECT_NE(std::string::npos, text.find("busy max = 0 avg = 0\n")) << text;
  EXPECT_NE(std::string::npos, text.find("requests for new threads = 0 (0 num/sec)\n")) << text;
  EXPECT_NE(std::string::npos, text.find("max processing time = 0 ms; avg = 0 ms\n")) << text;
}

// An item taken while statistics were off has no start of its own. When a
// reload switches them on while it holds that item, the item's end counts
// no processing time, rather than one from the start of an earlier item.
TEST(PoolThreadsTest, AnItemTakenWithStatisticsOffCountsNoProcessingTime) {
  ScratchDir dir;
  SyslogCapture lines;
  JobPool pool;
  pool.Init(Log, Settings("1-1,stat=yes"));
  std::atomic<bool> first_done{false};
  pool.Push([&first_done] { first_done = true; });
  ASSERT_TRUE(WaitUntil([&] { return first_done && pool.GetBusyThreads() == 0; }, kPatience));
  pool.Init(Log, Settings("1-1,stat=no"));
  // A few milliseconds pass, so that a time counted from the first item's
  // start cannot read 0 ms.
  const boost::posix_time::ptime first_end = boost::posix_time::microsec_clock::local_time();
  ASSERT_TRUE(WaitUntil([&] {
    return boost::posix_time::microsec_clock::local_time() - first_end >
           boost::posix_time::milliseconds(3);
  }, kPatience));

  Gate started;
  Gate go;
  pool.Push([&] {
    started.Open();
    go.Wait();
    pool.CheckForPause();  // as inside a scan exchange
  });
  started.Wait();
  pool.BlockForRestart();
  go.Open();
  pool.WaitOfIdleStateForAllThreads(false);
  pool.Init(Log, Settings("1-1,stat=yes"));
  lines.Clear();
  pool.UnblockAfterRestart();
  // The line of the item's end, written once its time is counted.
  std::string freed;
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& text : lines.Texts()) {
      if (text.find("SetMeFree: set what i free (") != std::string::npos) freed = text;
    }
    return !freed.empty();
  }, kPatience));
  EXPECT_NE(std::string::npos, freed.find(" time=-1")) << freed;
  const std::string file = dir / "thr.txt";
  pool.AppendStatistic(file);
  const std::string text = ReadWholeFile(file);
  EXPECT_NE(std::string::npos, text.find("max processing time = 0 ms; avg = 0 ms\n")) << text;
}

TEST(PoolThreadsTest, StatisticsFileIsLeftAloneWhenOffOrUnopenable) {
  ScratchDir dir;
  SyslogCapture lines;
  JobPool off;
  off.Init(Log, Settings("1-1"));
  off.AppendStatistic(dir / "off.txt");
  EXPECT_FALSE(std::ifstream(dir / "off.txt").good());

  JobPool on;
  on.Init(Log, Settings("1-1,stat=on"));
  const std::string missing = dir / "no/such/dir.txt";
  on.AppendStatistic(missing);
  EXPECT_TRUE(lines.HasLineEndingWith("Error in open file " + missing +
                                      " for writing: No such file or directory"));
}

// Work counted while a block is being written belongs to the next block:
// the period's counts are not read in one step and zeroed in another.
TEST(PoolThreadsTest, WorkCountedWhileABlockIsWrittenGoesIntoTheNextBlock) {
  ScratchDir dir;
  const std::string file = dir / "thr.txt";
  JobPool pool;
  pool.Init(Log, Settings("1-3,stat=yes"));
  threads_pool_internal::SetAfterStatisticPrinted([&pool] { RunTwoItemsAtOnce(pool); });
  pool.AppendStatistic(file);
  threads_pool_internal::SetAfterStatisticPrinted(nullptr);
  pool.AppendStatistic(file);
  const std::string text = ReadWholeFile(file);
  const std::string::size_type second = text.find("start:", text.find("start:") + 1);
  ASSERT_NE(std::string::npos, second) << text;
  const std::string first_block = text.substr(0, second);
  const std::string second_block = text.substr(second);
  EXPECT_NE(std::string::npos, first_block.find("busy max = 0 avg = 0\n")) << first_block;
  EXPECT_NE(std::string::npos, second_block.find("busy max = 2 avg = ")) << second_block;
  EXPECT_NE(std::string::npos, second_block.find("requests for new threads = 2 (")) << second_block;
}

// A block that cannot be written (a full disk) is an ERROR, not a success,
// and its period's counts go into the next block that can.
TEST(PoolThreadsTest, AFailedStatisticsWriteKeepsTheCounts) {
  ScratchDir dir;
  SyslogCapture lines;
  JobPool pool;
  pool.Init(Log, Settings("1-3,stat=yes"));
  RunTwoItemsAtOnce(pool);
  pool.AppendStatistic("/dev/full");
  EXPECT_TRUE(lines.HasLineEndingWith(
      "Error in write statistic to /dev/full: No space left on device"));
  EXPECT_FALSE(lines.HasLineEndingWith("Success append thread statistic to /dev/full file"));

  const std::string file = dir / "thr.txt";
  pool.AppendStatistic(file);
  const std::string text = ReadWholeFile(file);
  EXPECT_NE(std::string::npos, text.find("busy max = 2 avg = ")) << text;
  EXPECT_NE(std::string::npos, text.find("requests for new threads = 2 (")) << text;
  EXPECT_TRUE(lines.HasLineEndingWith("Success append thread statistic to " + file + " file"));
}

}  // namespace
