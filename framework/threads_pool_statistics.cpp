// BaseThreadsPool: the statistics of a pool (busy samples, thread starts,
// processing times) and their blocks in the pool statistics file.
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "base/qx_stat_file.h"
#include "base/qx_stat_header.h"
#include "framework/threads_pool.h"
#include "framework/threads_pool_internal.h"
#include "framework/threads_pool_log.h"

using quvex::base::kLogDebug;
using quvex::base::kLogError;
using quvex::base::kLogInfo;
using threads_pool_log::Write;

namespace {

std::mutex g_hook_mutex;
std::function<void()> g_after_statistic_printed;

// Copies the hook under the mutex and calls the copy after releasing it. A hook that calls
// SetAfterStatisticPrinted therefore does not deadlock on the non-recursive std::mutex, and a hook
// cleared meanwhile does not affect the call already running. An empty function runs nothing.
void RunAfterStatisticPrinted() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_after_statistic_printed;
  }
  if (hook) hook();
}

void WriteCounts(std::ostream& out, int curr, int busy) {
  out << "curr = " << curr << " busy = " << busy << "\n";
}

}  // namespace

namespace threads_pool_internal {
void SetAfterStatisticPrinted(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_after_statistic_printed = std::move(hook);
}
}  // namespace threads_pool_internal

// Adds one sample of the current busy count. The printed average is m_busy_sum / m_busy_samples:
// samples of 2, 4 and 3 give a sum of 9 over 3 samples, an average of 3 and a max of 4.
void BaseThreadsPool::SampleBusy() {
  boost::lock_guard<boost::mutex> lock(m_stat_mutex);
  ++m_counts.m_busy_samples;
  m_counts.m_busy_sum += static_cast<uint64_t>(m_busy_count);
  if (m_busy_count > m_counts.m_busy_max) m_counts.m_busy_max = m_busy_count;
}

// Counts one processed item of msec milliseconds; the total and the maximum feed the average and
// maximum processing times in the block.
void BaseThreadsPool::AddProcessingTime(int msec) {
  boost::lock_guard<boost::mutex> lock(m_stat_mutex);
  ++m_counts.m_processed;
  m_counts.m_total_time += msec;
  if (msec > m_counts.m_max_time) m_counts.m_max_time = msec;
}

// The copy and the optional reset happen under one lock, so a sample or time added concurrently
// goes either into the returned counts or into the fresh ones, never into neither.
BaseThreadsPool::StatCounts BaseThreadsPool::ReadStatistic(bool reset) {
  boost::lock_guard<boost::mutex> lock(m_stat_mutex);
  const StatCounts counts = m_counts;
  if (reset) m_counts = StatCounts();
  return counts;
}

// Merges counts given back after a failed write into what was counted since: sums add and maxima
// keep the larger, so a returned busy max of 5 over a current 3 leaves 5.
void BaseThreadsPool::GiveStatisticBack(const StatCounts& counts) {
  boost::lock_guard<boost::mutex> lock(m_stat_mutex);
  if (counts.m_busy_max > m_counts.m_busy_max) m_counts.m_busy_max = counts.m_busy_max;
  m_counts.m_busy_samples += counts.m_busy_samples;
  m_counts.m_busy_sum += counts.m_busy_sum;
  m_counts.m_create_fails += counts.m_create_fails;
  m_counts.m_create_requests += counts.m_create_requests;
  if (counts.m_max_time > m_counts.m_max_time) m_counts.m_max_time = counts.m_max_time;
  m_counts.m_processed += counts.m_processed;
  m_counts.m_total_time += counts.m_total_time;
}

void BaseThreadsPool::ResetStatistic() { ReadStatistic(true); }

void BaseThreadsPool::PrintStatistic(std::ostream& out) {
  PrintStatistic(out, ReadStatistic(false));
}

// Elapsed seconds are clamped to at least 1 so the rate never divides by zero: 10 requests in 0
// seconds print 10 num/sec. Averages print 0 when nothing was sampled or processed.
void BaseThreadsPool::PrintStatistic(std::ostream& out, const StatCounts& counts) {
  int elapsed = quvex::base::PrintStatisticsHeader(out, m_stat_start);
  if (elapsed <= 0) elapsed = 1;
  const QxThreadsPool::Params params = GetParams();
  out << "min = " << params.m_min << " max = " << params.m_max << " type = " << params.m_type
      << " freetime = " << params.m_free_time << "\n";
  out << "busy max = " << counts.m_busy_max << " avg = "
      << (counts.m_busy_samples == 0
              ? 0.0
              : static_cast<double>(counts.m_busy_sum) / counts.m_busy_samples)
      << "\n";
  out << "requests for new threads = " << counts.m_create_requests << " ("
      << static_cast<double>(counts.m_create_requests) / elapsed << " num/sec)\n";
  out << "creating fails = " << counts.m_create_fails << "\n";
  out << "max processing time = " << counts.m_max_time << " ms; avg = "
      << (counts.m_processed == 0 ? 0.0
                                  : static_cast<double>(counts.m_total_time) / counts.m_processed)
      << " ms\n";
  // m_curr and m_busy_count are read under the pool mutex, taken only after the parameters and
  // counts were read.
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  WriteCounts(out, m_curr, m_busy_count);
}

void BaseThreadsPool::AppendStatistic(const std::string& file) {
  if (!GetParams().m_collect_stat) return;
  // The period's counts are read and zeroed in one step, so that work
  // counted while the block is written goes into the next block. The period
  // ends only with its block in the file: a failed write gives the counts
  // back and keeps the start for the next request.
  StatCounts counts;
  // AppendStatisticsBlock may fail before calling the callback; counts are given back only if the
  // callback actually took them.
  bool taken = false;
  const std::string failure = quvex::base::AppendStatisticsBlock(file, [&](std::ostream& block) {
    counts = ReadStatistic(true);
    taken = true;
    PrintStatistic(block, counts);
    {
      boost::lock_guard<boost::mutex> lock(m_pool_mutex);
      WriteCounts(block, m_curr, m_busy_count);
    }
    // The hook runs after the counts are zeroed and before the block is written, so work counted
    // by a test here belongs to the next period, or rejoins the given-back counts if the write
    // fails.
    RunAfterStatisticPrinted();
  });
  if (!failure.empty()) {
    if (taken) GiveStatisticBack(counts);
    Write(m_log, kLogError, [&] { return failure; });
    return;
  }
  Write(m_log, kLogInfo, [&] { return "Success append thread statistic to " + file + " file"; });
  m_stat_start = ::time(nullptr);
}

void BaseThreadsPool::LogStatistic() {
  // Builds nothing unless debug logging and collection are both on; it reads without reset, so the
  // file's period is unaffected, and writes each line as its own debug message.
  if (!m_log.IsDebugEnabled() || !GetParams().m_collect_stat) return;
  std::ostringstream block;
  PrintStatistic(block);
  std::istringstream lines(block.str());
  std::string line;
  while (std::getline(lines, line)) m_log.Write(kLogDebug, line.c_str());
}
