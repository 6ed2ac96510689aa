// The check queue without workers: what it holds, and that destroying it
// drops the requests still queued.
#include <string>
#include <vector>

#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "nss/daemon/check_queue.h"

namespace quvex {
namespace nss {
namespace {

request_t MakeRequest(const std::string& path) {
  return request_t(new CheckRequest(path, 1, ""), CheckRequest::deleter());
}

TEST(CheckQueue, DestroyingItDropsTheQueuedRequests) {
  test_support::SyslogCapture log;
  std::vector<boost::weak_ptr<CheckRequest>> queued;
  {
    check_queue_t queue = CheckQueue::Create();
    EXPECT_EQ(0u, queue->Size());
    for (int i = 0; i < 3; ++i) {
      request_t request = MakeRequest("/f" + std::to_string(i));
      queued.push_back(request);
      queue->Push(request);
    }
    EXPECT_EQ(3u, queue->Size());
    for (const auto& weak : queued) EXPECT_FALSE(weak.expired());
  }
  for (const auto& weak : queued) EXPECT_TRUE(weak.expired());
  // Their files' events are gone from NSS: each file left unscanned is named.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(log.HasLineEndingWith("[/f" + std::to_string(i) +
                                      "] size=1 - not scanned: dropped from the queue at shutdown"));
  }
}

TEST(CheckQueue, DestroyingAnEmptyQueueLogsNothing) {
  test_support::SyslogCapture log;
  CheckQueue::Create().reset();
  for (const std::string& text : log.Texts()) {
    EXPECT_EQ(std::string::npos, text.find("dropped from the queue")) << text;
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
