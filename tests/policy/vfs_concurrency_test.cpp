// Attribute requests from several threads at once, as the check workers send
// them: each call has its own "files.cmd" stream, so every file gets exactly
// its own change.
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nss/policy/nss_attributes.h"
#include "policy/support/nss_standin.h"

namespace quvex {
namespace nss {
namespace {

class VfsConcurrencyTest : public test_support::NssStandinTest {};

TEST_F(VfsConcurrencyTest, ParallelSetAttrCallsKeepToTheirOwnFiles) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::vector<std::string> files;
  for (int i = 0; i < kThreads; ++i) {
    files.push_back(m_nss->VolumePath("VOL1") + "/f" + std::to_string(i));
    std::ofstream(files.back()) << i;
  }
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Odd threads end with the attribute set, even ones with it cleared.
      bool on = false;
      for (int round = 0; round < kRounds + (i % 2); ++round) {
        on = !on;
        if (SetAttr(files[i], kReadOnly, on, [] {}) == on) ++wrong[i];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(0, wrong[i]) << i;
    EXPECT_EQ(i % 2 ? "readOnly" : "", m_nss->Attributes(files[i])) << i;
  }
  EXPECT_EQ(static_cast<size_t>(2 * (kThreads * kRounds + kThreads / 2)),
            m_nss->Requests().size());
}

}  // namespace
}  // namespace nss
}  // namespace quvex
