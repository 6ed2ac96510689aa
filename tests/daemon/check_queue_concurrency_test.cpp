// The check queue between a collector (the test's thread) and real workers of
// a pool that uses the queue as its stop condition: order, one request to one
// worker, idle timeouts that wakes do not extend, and stops that leave the
// queued requests in place.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "framework/pool_params.h"
#include "framework/threads_pool.h"
#include "nss/daemon/check_queue.h"

namespace quvex {
namespace nss {
namespace {

// A request whose modifier is kHold keeps its worker busy until Release(), or
// until Release(path) of its own path.
const char kHold[] = "hold";

request_t MakeRequest(const std::string& path, const std::string& modifier = "") {
  return request_t(new CheckRequest(path, 1, modifier), CheckRequest::deleter());
}

// Polls `done` for up to ten seconds; the bound only keeps a broken queue
// from hanging the suite.
bool Eventually(const std::function<bool()>& done,
                const std::function<void()>& meanwhile = [] {}) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    meanwhile();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A pool whose workers run the daemon's loop shape: free, Pop, busy, work.
// The work is recording who took what.
class RecordingPool : public ThreadsPoolWithStopByCondition {
 public:
  struct Taken {
    std::string path;
    boost::thread::id worker;
  };

  explicit RecordingPool(check_queue_t queue)
      : ThreadsPoolWithStopByCondition(0, queue->GetMutex(),
                                       queue->GetCondition()),
        m_queue(queue) {}
  ~RecordingPool() override {
    Release();
    ClearPool();
  }

  // Starts `min` workers; `max` bounds growth; `idle` is the idle timeout of
  // workers above the minimum.
  void Start(int min, int max, int idle) {
    Init(base::Log, QxThreadsPool::Params(min, max, QxThreadsPool::T_MIN_MAX,
                                          idle, 524288, false, "quiet", 10));
  }

  void Release() {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_released = true;
    m_cond.notify_all();
  }

  void Release(const std::string& path) {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_released_paths.push_back(path);
    m_cond.notify_all();
  }

  std::vector<Taken> TakenSoFar() {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return m_taken;
  }

 protected:
  void MainInfiniteCycle() override {
    for (;;) {
      SetMeFree();
      request_t request = m_queue->Pop(*this);
      SetMeBusy();
      boost::unique_lock<boost::mutex> lock(m_mutex);
      m_taken.push_back({request->m_filename, boost::this_thread::get_id()});
      while (request->m_modifier == kHold && !m_released && !IsReleased(request->m_filename)) {
        m_cond.wait(lock);
      }
    }
  }

 private:
  bool IsReleased(const std::string& path) const {
    return std::find(m_released_paths.begin(), m_released_paths.end(), path) != m_released_paths.end();
  }

  check_queue_t m_queue;
  boost::mutex m_mutex;
  boost::condition_variable m_cond;
  std::vector<Taken> m_taken;
  bool m_released = false;
  std::vector<std::string> m_released_paths;
};

TEST(CheckQueueWithWorkers, TakesRequestsInTheOrderTheyWerePushed) {
  check_queue_t queue = CheckQueue::Create();
  RecordingPool pool(queue);
  pool.Start(1, 1, 0);
  // The only worker is held while the backlog builds up behind it.
  queue->Push(MakeRequest("/held", kHold));
  ASSERT_TRUE(Eventually([&] { return pool.TakenSoFar().size() == 1; }));
  std::vector<std::string> pushed = {"/held"};
  for (int i = 0; i < 50; ++i) {
    pushed.push_back("/f" + std::to_string(i));
    queue->Push(MakeRequest(pushed.back()));
  }
  EXPECT_EQ(50u, queue->Size());
  pool.Release();
  ASSERT_TRUE(Eventually([&] { return pool.TakenSoFar().size() == 51; }));
  std::vector<std::string> taken;
  for (const auto& entry : pool.TakenSoFar()) taken.push_back(entry.path);
  EXPECT_EQ(pushed, taken);
  EXPECT_EQ(0u, queue->Size());
}

TEST(CheckQueueWithWorkers, EveryRequestGoesToExactlyOneWorker) {
  check_queue_t queue = CheckQueue::Create();
  RecordingPool pool(queue);
  pool.Start(4, 4, 0);
  const int kRequests = 400;
  for (int i = 0; i < kRequests; ++i) {
    queue->Push(MakeRequest("/f" + std::to_string(i)));
  }
  ASSERT_TRUE(Eventually([&] {
    return pool.TakenSoFar().size() >= static_cast<size_t>(kRequests);
  }));
  std::map<std::string, int> times;
  for (const auto& entry : pool.TakenSoFar()) ++times[entry.path];
  EXPECT_EQ(static_cast<size_t>(kRequests), times.size());
  for (const auto& entry : times) EXPECT_EQ(1, entry.second) << entry.first;
  EXPECT_EQ(static_cast<size_t>(kRequests), pool.TakenSoFar().size());
  EXPECT_EQ(4, pool.GetCurrThreads());
}

TEST(CheckQueueWithWorkers, IdleTimeoutRunsFromTheStartOfTheWaitDespiteWakes) {
  check_queue_t queue = CheckQueue::Create();
  RecordingPool pool(queue);
  pool.Start(1, 2, 1);
  // The held request makes every worker busy, so the pool grows a second
  // worker; being above the minimum, it waits with the one-second timeout.
  queue->Push(MakeRequest("/held", kHold));
  ASSERT_TRUE(Eventually([&] { return pool.GetCurrThreads() == 2; }));
  // Wakes that bring it nothing, as the pool's own notifications do, must not
  // restart its idle time: it still leaves.
  const auto wake_all = [&] {
    boost::lock_guard<boost::mutex> lock(queue->GetMutex());
    queue->GetCondition().notify_all();
  };
  EXPECT_TRUE(Eventually([&] { return pool.GetCurrThreads() == 1; }, wake_all));
  // The worker within the minimum is still there to take the next request.
  pool.Release();
  queue->Push(MakeRequest("/next"));
  ASSERT_TRUE(Eventually([&] { return pool.TakenSoFar().size() == 2; }));
  EXPECT_EQ(pool.TakenSoFar()[0].worker, pool.TakenSoFar()[1].worker);
}

// A reload that lowers the maximum trims idle workers first, and may take the
// only one within the minimum while the others are inside a request. Those
// have idle timeouts: the pool keeps one of them for its minimum rather than
// let every worker time out with requests still to come.
TEST(CheckQueueWithWorkers, AWorkerStaysForTheMinimumAfterATrimTookTheFirst) {
  check_queue_t queue = CheckQueue::Create();
  RecordingPool pool(queue);
  pool.Start(1, 3, 1);
  // One at a time: the first worker takes the first request, and each start
  // grows the pool by the worker that takes the next.
  for (int i = 0; i < 3; ++i) {
    queue->Push(MakeRequest("/held" + std::to_string(i), kHold));
    ASSERT_TRUE(Eventually([&] { return pool.GetBusyThreads() == i + 1; }));
  }
  pool.Release("/held0");
  ASSERT_TRUE(Eventually([&] { return pool.GetBusyThreads() == 2; }));
  pool.Start(1, 2, 1);  // trims the first worker, the one waiting
  pool.Release();
  ASSERT_TRUE(Eventually([&] { return pool.GetCurrThreads() <= 1; }));
  // Both idle timeouts began together: one more second, and the other has
  // run out as well.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(1, pool.GetCurrThreads());
  queue->Push(MakeRequest("/next"));
  ASSERT_TRUE(Eventually([&] { return pool.TakenSoFar().size() == 4; }))
      << pool.GetCurrThreads() << " workers, " << queue->Size() << " queued";
}

TEST(CheckQueueWithWorkers, StopLeavesTheQueuedRequestsInTheQueue) {
  check_queue_t queue = CheckQueue::Create();
  RecordingPool pool(queue);
  pool.Start(1, 1, 0);
  queue->Push(MakeRequest("/held", kHold));
  ASSERT_TRUE(Eventually([&] { return pool.TakenSoFar().size() == 1; }));
  for (int i = 0; i < 3; ++i) queue->Push(MakeRequest("/q" + std::to_string(i)));

  // The shutdown's steps: block, tell the worker to stop (as the wait with
  // stop does for every worker; done here first so that the worker cannot
  // finish before it is told), wait until no worker is busy.
  pool.BlockForRestart();
  pool.CancelThread(pool.TakenSoFar()[0].worker);
  std::thread stopper([&] { pool.WaitOfIdleStateForAllThreads(true); });
  // The busy worker finishes its request and ends when it marks itself free.
  pool.Release();
  stopper.join();
  EXPECT_TRUE(Eventually([&] { return pool.GetCurrThreads() == 0; }));
  EXPECT_EQ(1u, pool.TakenSoFar().size());
  EXPECT_EQ(3u, queue->Size());
}

TEST(CheckQueueWithWorkers, WaitingWorkersEndWhenThePoolIsCleared) {
  check_queue_t queue = CheckQueue::Create();
  RecordingPool pool(queue);
  pool.Start(3, 3, 0);
  // Idle timeouts play no part: these workers wait without limit.
  pool.ClearPool();
  EXPECT_EQ(0, pool.GetCurrThreads());
  // The queue still works for a new worker afterwards.
  pool.Start(1, 1, 0);
  queue->Push(MakeRequest("/after"));
  ASSERT_TRUE(Eventually([&] { return pool.TakenSoFar().size() == 1; }));
}

}  // namespace
}  // namespace nss
}  // namespace quvex
