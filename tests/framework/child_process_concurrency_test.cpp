// Children started by many threads at once: each one's input pipe belongs to
// it alone, so every child sees the end of its input when its own thread
// closes it. A write end inherited by a sibling would keep a child waiting
// for the sibling, and the siblings for each other.
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/child_process.h"

namespace quvex {
namespace framework {
namespace {

TEST(ChildProcessConcurrency, EachChildOwnsItsInput) {
  const int kThreads = 6;
  const int kChildrenPerThread = 8;
  std::atomic<int> clean_ends(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&clean_ends, t] {
      const std::string text = "thread " + std::to_string(t) + "\n";
      for (int i = 0; i < kChildrenPerThread; ++i) {
        ChildProcess child("cat > /dev/null", ChildProcess::kPipeInput);
        if (!child.WriteInput(text.data(), text.size())) continue;
        const int status = child.Wait();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean_ends;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kThreads * kChildrenPerThread, clean_ends.load());
}

}  // namespace
}  // namespace framework
}  // namespace quvex
