// TestCollectService: one pass over the test directory per period.
#include "nss/daemon/test_collector.h"

#include <cstdlib>
#include <stdexcept>

#include <boost/bind/bind.hpp>
#include <boost/filesystem/operations.hpp>

#include "base/qx_log.h"
#include "framework/threads_pool.h"

namespace quvex {
namespace nss {

namespace {

const int kDefaultPeriod = 10;

}  // namespace

TestCollectService::TestCollectService(check_queue_t queue)
    : CollectService(queue) {
  const char* directory = std::getenv("QX_CHECK_DIR");
  boost::system::error_code ignored;
  if (directory == nullptr ||
      !boost::filesystem::is_directory(directory, ignored)) {
    throw std::invalid_argument("can`t find directory name in QX_CHECK_DIR");
  }
  m_directory = directory;
}

TestCollectService::~TestCollectService() { m_thread.Stop(); }

bool TestCollectService::Suspend(int seconds) {
  return m_thread.StopWithin(seconds);
}

void TestCollectService::Start(const ConfHolder* conf) {
  // A thread left running by a Suspend that ran out still reads m_conf.
  m_thread.Stop();
  CollectService::Start(conf);
  m_thread.Start(kDefaultPeriod, boost::bind(&TestCollectService::Run, this));
}

void TestCollectService::Run() {
  if (base::Log.IsInfoEnabled()) {
    const std::string line = "Start check '" + m_directory + "' directory..";
    base::Log.Write(base::kLogInfo, line.c_str());
  }
  namespace fs = boost::filesystem;
  for (fs::directory_iterator entry(m_directory), end; entry != end; ++entry) {
    // Nothing queued after a stop is scanned.
    if (BaseThreadsPool::IsStopProcess()) return;
    if (!fs::is_regular_file(fs::status(entry->path()))) continue;
    const uintmax_t size = fs::file_size(entry->path());
    if (size == 0) continue;
    AddRequest(request_t(new CheckRequest(entry->path().string(), size, ""),
                         CheckRequest::deleter()));
  }
}

}  // namespace nss
}  // namespace quvex
