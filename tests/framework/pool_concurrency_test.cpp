// The thread pool under concurrent use: growth on demand, idle threads
// leaving, a reload that holds workers inside descriptor waits and shrinks the
// pool, a flood of jobs through repeated reloads, and stopping busy workers.
#include <atomic>
#include <ctime>
#include <memory>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "framework/descriptor_timeout.h"
#include "framework/initialize_interface.h"
#include "framework/pool_params.h"
#include "framework/support/pool_test_support.h"
#include "ipc/protocols/balanced_connections.h"
#include "ipc/protocols/scan_proto.h"
#include "ipc/transport/qx_socket.h"
#include "protocols/support/standin_process.h"
#include "sessions/support/test_server.h"
#include "standins/testdaemon/job_pool.h"

namespace {

using QxThreadsPool::Params;
using quvex::base::Log;
using quvex::test::WaitUntil;
using quvex::test_support::Gate;
using quvex::test_support::Pipe;
using quvex::test_support::RunCounts;
using testdaemon::JobPool;

constexpr std::chrono::seconds kPatience{5};

Params Settings(const char* text) { return Params::Parse(text, 120, nullptr); }

TEST(PoolConcurrencyTest, GrowsOnDemandUpToTheMaximum) {
  JobPool pool;
  pool.Init(Log, Settings("2-4"));
  EXPECT_EQ(2, pool.GetCurrThreads());
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    pool.Push([&] {
      gate.Wait();
      ++done;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return pool.GetBusyThreads() == 4; }, kPatience));
  EXPECT_EQ(4, pool.GetCurrThreads());
  EXPECT_EQ(2u, pool.Queued());
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return done == 6; }, kPatience));
  EXPECT_EQ(4, pool.GetCurrThreads());
}

TEST(PoolConcurrencyTest, ThreadsAboveTheMinimumLeaveWhenIdle) {
  JobPool pool;
  pool.Init(Log, Settings("1-3,timeout=1"));
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    pool.Push([&] {
      gate.Wait();
      ++done;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return pool.GetBusyThreads() == 3; }, kPatience));
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return pool.GetCurrThreads() == 1; }, kPatience));
  EXPECT_EQ(3, done);
  // The first thread waits without limit and still takes work.
  pool.Push([&] { ++done; });
  ASSERT_TRUE(WaitUntil([&] { return done == 4; }, kPatience));
}

// A job that waits for one byte on a descriptor, pausable by its pool.
JobPool::Job ReadOneByte(JobPool& pool, const Pipe& pipe, std::atomic<int>& done) {
  const int fd = pipe.ReadEnd();
  return [&pool, fd, &done] {
    Timeout limit(::time(nullptr) + 60, 60);
    if (!limit.BlockForRead(fd, &pool)) return;
    char byte;
    if (::read(fd, &byte, 1) == 1) ++done;
  };
}

TEST(PoolConcurrencyTest, ReloadHoldsWaitingWorkersAndShrinksThePool) {
  JobPool pool;
  pool.Init(Log, Settings("4-8"));
  Pipe first;
  Pipe second;
  std::atomic<int> done{0};
  pool.Push(ReadOneByte(pool, first, done));
  pool.Push(ReadOneByte(pool, second, done));
  ASSERT_TRUE(WaitUntil([&] { return pool.GetBusyThreads() == 2; }, kPatience));

  pool.BlockForRestart();
  // Returns once both workers have been paused at a slice of their wait.
  pool.WaitOfIdleStateForAllThreads(false);
  EXPECT_EQ(0, pool.GetBusyThreads());
  // The two workers waiting for work go; the two held with a job stay.
  pool.Init(Log, Settings("1-2"));
  ASSERT_TRUE(WaitUntil([&] { return pool.GetCurrThreads() == 2; }, kPatience));
  first.WriteByte();
  second.WriteByte();
  EXPECT_EQ(0, done);  // held until the pool is released
  pool.UnblockAfterRestart();
  ASSERT_TRUE(WaitUntil([&] { return done == 2; }, kPatience));
  EXPECT_EQ(2, pool.GetCurrThreads());
  pool.Push([&] { ++done; });
  ASSERT_TRUE(WaitUntil([&] { return done == 3; }, kPatience));
}

TEST(PoolConcurrencyTest, ReloadHoldsAWorkerInsideAScanExchange) {
  quvex::test_support::StandinProcess::Config config;
  config.tcp = false;
  config.rules = {"SLOW delay_ms=3000"};
  quvex::test_support::StandinProcess scanner(config);
  quvex::test_support::ScratchDir dir;
  const std::string file = dir / "slow.txt";
  quvex::test_support::WriteWholeFile(file, "SLOW");
  quvex::ipc::BalancedConnections scanners("quvexd");
  scanners.Init({scanner.UnixSpec()}, quvex::ipc::ConnSettings(1, 0, 0, false));
  quvex::ipc::SetPeriodicalFunction(&quvex::InitializeInterface::check_for_pause);

  JobPool pool;
  pool.Init(Log, Settings("1-1"));
  std::atomic<int> code{0};
  pool.Push([&] {
    static const quvex::ipc::ScanConf kSettings;
    quvex::ipc::ScanProto scan(&kSettings, quvex::ipc::kScanOptViruses);
    scan.SetFilename(file.c_str());
    scanners.Send(scan, quvex::base::QxTimeout(30, quvex::base::QxTimeout::Seconds));
    code = scan.GetResultCode();
  });
  ASSERT_TRUE(WaitUntil([&] { return !scanner.Requests().empty(); }, kPatience));
  pool.BlockForRestart();
  pool.WaitOfIdleStateForAllThreads(false);  // the worker is paused in its wait
  EXPECT_EQ(0, code);
  pool.UnblockAfterRestart();
  ASSERT_TRUE(WaitUntil([&] { return code != 0; }, kPatience));
  EXPECT_EQ(0x100000, code);
  quvex::ipc::SetPeriodicalFunction(quvex::ipc::asio_sync::periodical_func_t());
}

// A reload that trims the pool may pick its first thread, the one that waits
// for work without a limit, while later ones are held inside a job: those
// have idle timeouts, and once they have left no worker may remain to take
// the next job.
TEST(PoolConcurrencyTest, TrimmingAtAReloadKeepsAWorkerForLaterJobs) {
  JobPool pool;
  pool.Init(Log, Settings("1-3,timeout=1"));
  ASSERT_EQ(1, pool.GetCurrThreads());
  Pipe pipes[3];
  std::atomic<int> done{0};
  // One job at a time, so that the first thread takes the first job and
  // each later one is taken by the thread its predecessor's start added.
  for (int i = 0; i < 3; ++i) {
    pool.Push(ReadOneByte(pool, pipes[i], done));
    ASSERT_TRUE(WaitUntil([&] { return pool.GetBusyThreads() == i + 1; }, kPatience));
  }
  ASSERT_EQ(3, pool.GetCurrThreads());
  pipes[0].WriteByte();  // the first thread waits for work again
  ASSERT_TRUE(WaitUntil([&] { return done == 1 && pool.GetBusyThreads() == 2; }, kPatience));

  pool.BlockForRestart();
  pool.WaitOfIdleStateForAllThreads(false);
  pool.Init(Log, Settings("1-2,timeout=1"));
  pool.UnblockAfterRestart();
  pipes[1].WriteByte();
  pipes[2].WriteByte();
  ASSERT_TRUE(WaitUntil([&] { return done == 3; }, kPatience));
  // The idle timeouts of both run out: the pool shrinks to its minimum, not
  // below. The one whose time runs out last is kept.
  ASSERT_TRUE(WaitUntil([&] { return pool.KeptAtIdleTimeout() == 1 && pool.GetCurrThreads() <= 1; },
                        kPatience))
      << pool.GetCurrThreads() << " threads, " << pool.KeptAtIdleTimeout() << " kept";
  EXPECT_EQ(1, pool.GetCurrThreads());
  pool.Push([&] { ++done; });
  EXPECT_TRUE(WaitUntil([&] { return done == 4; }, kPatience))
      << pool.GetCurrThreads() << " threads, " << pool.Queued() << " queued";
  // The job's start grew the pool; the thread it added times out again and
  // the one kept stays.
  EXPECT_TRUE(WaitUntil([&] { return pool.GetCurrThreads() == 1; }, kPatience));
}

TEST(PoolConcurrencyTest, FloodThroughReloadsRunsEveryJobOnce) {
  constexpr std::size_t kJobs = 3000;
  JobPool pool;
  pool.Init(Log, Settings("2-6"));
  RunCounts counts(kJobs);
  std::thread producer([&] {
    for (std::size_t i = 0; i < kJobs; ++i) pool.Push([&counts, i] { counts.Ran(i); });
  });
  const char* const reloads[] = {"1-2", "4-8", "2-3", "3-6", "1-1", "2-6"};
  for (const char* settings : reloads) {
    pool.BlockForRestart();
    pool.WaitOfIdleStateForAllThreads(false);
    EXPECT_EQ(0, pool.GetBusyThreads());
    pool.Init(Log, Settings(settings));
    pool.UnblockAfterRestart();
  }
  producer.join();
  ASSERT_TRUE(WaitUntil([&] { return counts.Total() >= static_cast<int>(kJobs); }, kPatience))
      << counts.Total() << " ran, " << pool.Queued() << " queued, " << pool.GetCurrThreads()
      << " threads, " << pool.GetBusyThreads() << " busy";
  EXPECT_TRUE(counts.NotOnce().empty());
  EXPECT_EQ(0u, pool.Queued());
}

TEST(PoolConcurrencyTest, StopLetsBusyWorkersFinishAndDropsQueuedJobs) {
  std::unique_ptr<JobPool> pool(new JobPool);
  pool->Init(Log, Settings("3-3"));
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    pool->Push([&] {
      gate.Wait();
      ++done;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return pool->GetBusyThreads() == 3; }, kPatience));
  pool->BlockForRestart();
  std::thread stopper([&] { pool->WaitOfIdleStateForAllThreads(true); });
  gate.Open();
  stopper.join();
  // A worker that finished before it was told to stop may have taken one
  // more job; it is held before starting it and drops it when it leaves.
  EXPECT_EQ(3, done);
  pool.reset();  // joins the workers, which leave at their stop check
  EXPECT_EQ(3, done);
}

// A stop that comes while a reload holds the workers that took their next
// job: its wait wakes them, and they leave, dropping the job they hold,
// while whatever they give back on the way still has somewhere to go, not
// when the pool goes.
TEST(PoolConcurrencyTest, AStopDuringAReloadEndsTheWorkersHeldWithAJob) {
  std::unique_ptr<JobPool> pool(new JobPool);
  pool->Init(Log, Settings("2-2"));
  Gate gate;
  std::atomic<int> done{0};
  std::atomic<int> dropped{0};
  for (int i = 0; i < 2; ++i) {
    pool->Push([&] {
      gate.Wait();
      ++done;
    });
  }
  for (int i = 0; i < 2; ++i) {
    // Counts its drop when the worker that holds it lets it go unstarted.
    std::shared_ptr<int> drop(new int(0), [&dropped](int* held) {
      ++dropped;
      delete held;
    });
    pool->Push([drop] { ADD_FAILURE() << "a held job started"; });
  }
  ASSERT_TRUE(WaitUntil([&] { return pool->GetBusyThreads() == 2; }, kPatience));
  pool->BlockForRestart();
  gate.Open();
  pool->WaitOfIdleStateForAllThreads(false);
  ASSERT_TRUE(WaitUntil([&] { return pool->Queued() == 0; }, kPatience));

  pool->WaitOfIdleStateForAllThreads(true);
  EXPECT_TRUE(WaitUntil([&] { return dropped == 2 && pool->GetCurrThreads() == 0; }, kPatience))
      << dropped << " dropped, " << pool->GetCurrThreads() << " threads";
  EXPECT_EQ(2, done);
}

TEST(PoolConcurrencyTest, DestroyingThePoolWaitsForBusyWorkers) {
  std::unique_ptr<JobPool> pool(new JobPool);
  pool->Init(Log, Settings("2-2"));
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    pool->Push([&] {
      gate.Wait();
      ++done;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return pool->GetBusyThreads() == 2; }, kPatience));
  std::thread destroyer([&] { pool.reset(); });
  gate.Open();
  destroyer.join();
  EXPECT_EQ(2, done);
}

}  // namespace
