// The check worker pool in-process: a worker that is told to stop while it
// holds a request it has not started gives the request back, at the front.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "framework/pool_params.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/qx_stat.h"
#include "nss/daemon/threads_pool.h"
#include "nss/policy/conf_holder.h"
#include "protocols/support/scan_test_support.h"
#include "protocols/support/standin_process.h"
#include "sessions/support/test_server.h"

namespace quvex {
namespace {

bool WaitUntil(const std::function<bool()>& condition) {
  return test::WaitUntil(condition, std::chrono::seconds(20));
}

nss::request_t Request(const std::string& path) {
  return nss::request_t(new nss::CheckRequest(path, 1, ""), nss::CheckRequest::deleter());
}

std::vector<std::string> CleanFiles(const test_support::SyslogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& text : log.Texts()) {
    if (text.size() > 5 && text.compare(text.size() - 5, 5, " - ok") == 0) {
      lines.push_back(text.substr(text.find(" INFO ") + 6));
    }
  }
  return lines;
}

TEST(ThreadsPoolTest, AStopReturnsTheRequestAWorkerHeldUnstarted) {
  test_support::StandinProcess quvexd;
  test_support::SyslogCapture log;
  const std::string first_path = quvexd.Dir() / "first";
  const std::string second_path = quvexd.Dir() / "second";
  test_support::WriteFile(first_path, "1");
  test_support::WriteFile(second_path, "2");
  nss::ConfHolder conf;
  conf.m_send_to_agent = false;  // the statistics need no agent
  conf.m_daemon_address = {quvexd.UnixSpec()};
  const nss::check_queue_t queue = nss::CheckQueue::Create();
  const nss::stat_t stat = boost::make_shared<nss::QxStat>(nullptr, 1, conf);
  const QxThreadsPool::Params one_worker("1-1", 5, &base::Log);
  auto pool = boost::make_shared<nss::ThreadsPool>(queue, stat);
  pool->Initialize(conf, one_worker);

  // Blocked for a reload: the worker takes the first request and is held
  // before it starts on it; the second waits in the queue behind it.
  pool->BlockForRestart();
  queue->Push(Request(first_path));
  ASSERT_TRUE(WaitUntil([&] { return queue->Size() == 0; }));
  queue->Push(Request(second_path));

  // The stop of a shutdown: the worker leaves from where it was held.
  pool->WaitOfIdleStateForAllThreads(true);
  pool.reset();
  EXPECT_EQ(2u, queue->Size());
  EXPECT_TRUE(CleanFiles(log).empty());

  // The next worker takes them in their order.
  pool = boost::make_shared<nss::ThreadsPool>(queue, stat);
  pool->Initialize(conf, one_worker);
  ASSERT_TRUE(WaitUntil([&] { return CleanFiles(log).size() == 2; }));
  const std::vector<std::string> expected = {"[" + first_path + "] size=1 - ok",
                                             "[" + second_path + "] size=1 - ok"};
  EXPECT_EQ(expected, CleanFiles(log));
}

}  // namespace
}  // namespace quvex
