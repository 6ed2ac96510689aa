// QxStat under load: workers count files while the main thread exports and
// some exports fail. Every count reaches the agent exactly once, whatever
// the interleaving of additions, copies and subtractions.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/support/stat_scans.h"
#include "ipc/protocols/qx_globalstat_protocol.h"
#include "nss/daemon/qx_stat.h"
#include "nss/policy/conf_holder.h"
#include "protocols/support/agent_loopback.h"

namespace quvex {
namespace {

using mobex::GlobalstatServerRequest;

constexpr int kWorkers = 4;
constexpr int kFilesPerWorker = 500;
constexpr int kExports = 20;
constexpr uint64_t kFileSize = 3;

// Sums what the agent accepted; every other exchange fails before the reply
// while `flaky` holds, so those counts must come again later.
class CountingAgent {
 public:
  bool Accept(const GlobalstatServerRequest& request) {
    if (m_flaky && (++m_calls % 2) == 0) {
      throw std::runtime_error("agent: exchange lost");
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sums.resize(request.pairs.size());
    for (size_t i = 0; i < request.pairs.size(); ++i) {
      m_sums[i] += static_cast<uint32_t>(request.pairs[i].second);
    }
    return true;
  }
  void Settle() { m_flaky = false; }
  uint64_t Sum(int code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(code) < m_sums.size() ? m_sums[code] : 0;
  }

 private:
  std::atomic<bool> m_flaky{true};
  std::atomic<int> m_calls{0};
  std::mutex m_mutex;
  std::vector<uint64_t> m_sums;
};

TEST(QxStatConcurrencyTest, EveryCountIsSentOnceWhileExportsRunAndFail) {
  test_support::StatScanner scanner({"KNOWN code=0x20 short=Eicar,K ext=0x20:1"});
  const auto known = scanner.Scan("KNOWN");

  CountingAgent counting;
  mobex::QxGlobalstatServer server(
      [&](const GlobalstatServerRequest& request) { return counting.Accept(request); });
  test_support::AgentLoopback agent;
  agent.Register(&server);
  agent.Start();

  nss::ConfHolder conf;
  {
    nss::QxStat stat(&agent.Session(), 10, conf);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < kFilesPerWorker; ++i) {
          stat.UpdateTotalStat(kFileSize, known->Scan());
        }
      });
    }
    for (int e = 0; e < kExports; ++e) stat.ExportTotalStat();
    for (std::thread& worker : workers) worker.join();
    counting.Settle();
    stat.ExportTotalStat();
  }

  const uint64_t files = kWorkers * kFilesPerWorker;
  EXPECT_EQ(files, counting.Sum(18));
  EXPECT_EQ(files, counting.Sum(0));
  EXPECT_EQ(files, counting.Sum(1));
  EXPECT_EQ(files * kFileSize, counting.Sum(17));
}

}  // namespace
}  // namespace quvex
