// GoneFiles between check workers handing files over and the collector
// taking them out and putting the waiting ones back, at the same time: every
// file handed over is there exactly once in the end.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nss/daemon/gone_files.h"

namespace quvex {
namespace nss {
namespace {

TEST(GoneFilesConcurrencyTest, NoFileHandedOverWhileTheCollectorWorksIsLostOrDoubled) {
  const int kWorkers = 4;
  const int kFilesEach = 500;
  auto gone = std::make_shared<GoneFiles>(kWorkers * kFilesEach, std::chrono::seconds(3600));
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([w, &gone] {
      for (int i = 0; i < kFilesEach; ++i) {
        const std::string name = "\\w" + std::to_string(w) + "\\f" + std::to_string(i);
        ListedFile listed(name, 0, gone);
        const request_t request(new CheckRequest("/v" + name, 1, ""), CheckRequest::deleter());
        listed.FileGone(request);
      }
    });
  }
  // The collector's side: passes that keep every file waiting.
  size_t seen = 0;
  while (seen < static_cast<size_t>(kWorkers * kFilesEach)) {
    gone->BeginPass();
    std::vector<GoneFiles::Entry> entries = gone->Take();
    seen = entries.size();
    gone->PutBack(std::move(entries));
  }
  for (std::thread& worker : workers) worker.join();

  std::vector<std::string> names;
  for (const GoneFiles::Entry& entry : gone->Take()) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(static_cast<size_t>(kWorkers * kFilesEach), names.size());
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) == names.end());
}

}  // namespace
}  // namespace nss
}  // namespace quvex
