// FollowedFiles between check workers dropping requests (some found gone)
// and the collector listing, renaming, taking moves and settling, at the
// same time: every hold ends, so that once the passes have listed everything
// no file and no directory is kept.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nss/daemon/followed_files.h"

namespace quvex {
namespace nss {
namespace {

// The requests on their way, as the workers see them.
class Origins {
 public:
  void Push(std::shared_ptr<RequestOrigin> origin) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_origins.push_back(std::move(origin));
  }
  // False once the collector is done and nothing is left.
  bool Pop(std::shared_ptr<RequestOrigin>* origin) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_origins.empty()) return !m_done;
    *origin = std::move(m_origins.front());
    m_origins.pop_front();
    return true;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
  }

 private:
  std::mutex m_mutex;
  std::deque<std::shared_ptr<RequestOrigin>> m_origins;
  bool m_done = false;
};

TEST(FollowedFilesConcurrencyTest, EveryHoldEndsWhileTheCollectorWorks) {
  const int kWorkers = 4;
  const int kFiles = 4000;
  auto followed = std::make_shared<FollowedFiles>("/v", kFiles, std::chrono::seconds(3600));
  Origins origins;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&origins] {
      const request_t request(new CheckRequest("/v/x", 1, ""), CheckRequest::deleter());
      for (int taken = 0;; ++taken) {
        std::shared_ptr<RequestOrigin> origin;
        if (!origins.Pop(&origin)) return;
        if (origin && taken % 3 == 0) origin->FileGone(request);
      }
    });
  }
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "\\d" + std::to_string(i % 50) + "\\f" + std::to_string(i % 700);
    FollowedFile* file = followed->Listed(name);
    for (const std::string& check : followed->NamesToCheck(file, name, 1)) {
      origins.Push(followed->Origin(file, "/v" + check, 1));
    }
    followed->Release(file);
    if (i % 10 == 0) {
      followed->Renamed("\\d" + std::to_string(i % 50), "\\m" + std::to_string(i % 50));
      followed->Renamed("\\m" + std::to_string(i % 50), "\\d" + std::to_string(i % 50));
    }
    if (i % 100 == 0) {
      followed->BeginPass();
      for (const FollowedFiles::Move& move : followed->TakeMoves()) {
        origins.Push(followed->Origin(move.file, "/v/moved", move.size));
        followed->Release(move.file);
      }
      followed->Settle(true);
    }
  }
  origins.Done();
  for (std::thread& worker : workers) worker.join();
  followed->BeginPass();
  followed->BeginPass();
  followed->Settle(true);
  EXPECT_EQ(0u, followed->Size());
  EXPECT_EQ(1u, followed->Directories());
}

// A rename of a directory of many files, whose walk lets the workers in
// between its steps, while the workers end the holds of files below it and
// the bound forgets the oldest: each file forgotten meanwhile leaves the tree
// after the walk, which neither moves it nor steps on it once freed (the
// sanitizer builds tell), and each one it moved is given back.
TEST(FollowedFilesConcurrencyTest, FilesForgottenWhileARenameIsWalkedLeaveTheTreeAfterIt) {
  const int kWorkers = 3;
  const int kFiles = 6000;
  const size_t kBound = 500;
  for (int round = 0; round < 5; ++round) {
    auto followed = std::make_shared<FollowedFiles>("/v", kBound, std::chrono::seconds(3600));
    Origins origins;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "\\d\\f" + std::to_string(i);
      FollowedFile* file = followed->Listed(name);
      followed->NamesToCheck(file, name, 1);
      origins.Push(followed->Origin(file, "/v/d/f" + std::to_string(i), 1));
      followed->Release(file);
    }
    std::atomic<bool> walking{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        while (!walking.load()) std::this_thread::yield();
        std::shared_ptr<RequestOrigin> origin;
        while (origins.Pop(&origin) && origin) origin.reset();
      });
    }
    origins.Done();
    followed->BeginPass();
    followed->Renamed("\\d", "\\e");
    walking = true;
    const std::vector<FollowedFiles::Move> moves = followed->TakeMoves();
    for (std::thread& worker : workers) worker.join();
    for (const FollowedFiles::Move& move : moves) {
      EXPECT_EQ(0u, move.names.front().find("\\e\\f"));
      followed->Release(move.file);
    }
    EXPECT_LE(followed->Size(), kBound);
    followed->BeginPass();
    followed->Settle(true);
    EXPECT_EQ(0u, followed->Size());
    EXPECT_EQ(1u, followed->Directories());
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
