// BaseThreadsPool: the statistics of a pool (busy samples, thread starts,
// processing times) and their blocks in the pool statistics file.
#include <sstream>
#include <string>

#include "base/qx_stat_file.h"
#include "base/qx_stat_header.h"
#include "framework/threads_pool.h"
#include "framework/threads_pool_log.h"

using quvex::base::kLogDebug;
using quvex::base::kLogError;
using quvex::base::kLogInfo;
using threads_pool_log::Write;

void BaseThreadsPool::SampleBusy() {
  boost::lock_guard<boost::mutex> lock(m_stat_mutex);
  ++m_busy_samples;
  m_busy_sum += static_cast<uint64_t>(m_busy_count);
  if (m_busy_count > m_busy_max) m_busy_max = m_busy_count;
}

void BaseThreadsPool::AddProcessingTime(int msec) {
  boost::lock_guard<boost::mutex> lock(m_stat_mutex);
  ++m_processed;
  m_total_time += msec;
  if (msec > m_max_time) m_max_time = msec;
}

namespace {

void WriteCounts(std::ostream& out, int curr, int busy) {
  out << "curr = " << curr << " busy = " << busy << "\n";
}

}  // namespace

void BaseThreadsPool::PrintStatistic(std::ostream& out) {
  int elapsed = quvex::base::PrintStatisticsHeader(out, m_stat_start);
  if (elapsed <= 0) elapsed = 1;
  const QxThreadsPool::Params params = GetParams();
  {
    boost::lock_guard<boost::mutex> lock(m_stat_mutex);
    out << "min = " << params.m_min << " max = " << params.m_max << " type = " << params.m_type
        << " freetime = " << params.m_free_time << "\n";
    out << "busy max = " << m_busy_max << " avg = "
        << (m_busy_samples == 0 ? 0.0 : static_cast<double>(m_busy_sum) / m_busy_samples) << "\n";
    out << "requests for new threads = " << m_create_requests << " ("
        << static_cast<double>(m_create_requests) / elapsed << " num/sec)\n";
    out << "creating fails = " << m_create_fails << "\n";
    out << "max processing time = " << m_max_time << " ms; avg = "
        << (m_processed == 0 ? 0.0 : static_cast<double>(m_total_time) / m_processed) << " ms\n";
  }
  boost::lock_guard<boost::mutex> lock(m_pool_mutex);
  WriteCounts(out, m_curr, m_busy_count);
}

void BaseThreadsPool::AppendStatistic(const std::string& file) {
  if (!GetParams().m_collect_stat) return;
  // The period ends only with its block in the file; a failed write keeps
  // the counts and the start for the next request.
  const std::string failure = quvex::base::AppendStatisticsBlock(file, [this](std::ostream& block) {
    PrintStatistic(block);
    boost::lock_guard<boost::mutex> lock(m_pool_mutex);
    WriteCounts(block, m_curr, m_busy_count);
  });
  if (!failure.empty()) {
    Write(m_log, kLogError, [&] { return failure; });
    return;
  }
  ResetStatistic();
  Write(m_log, kLogInfo, [&] { return "Success append thread statistic to " + file + " file"; });
  m_stat_start = ::time(nullptr);
}

void BaseThreadsPool::ResetStatistic() {
  boost::lock_guard<boost::mutex> lock(m_stat_mutex);
  m_busy_max = 0;
  m_busy_samples = 0;
  m_busy_sum = 0;
  m_create_fails = 0;
  m_create_requests = 0;
  m_max_time = 0;
  m_processed = 0;
  m_total_time = 0;
}

void BaseThreadsPool::LogStatistic() {
  if (!m_log.IsDebugEnabled() || !GetParams().m_collect_stat) return;
  std::ostringstream block;
  PrintStatistic(block);
  std::istringstream lines(block.str());
  std::string line;
  while (std::getline(lines, line)) m_log.Write(kLogDebug, line.c_str());
}
