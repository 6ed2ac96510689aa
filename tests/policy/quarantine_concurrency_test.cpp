// Puts of the same file from many worker threads at once: each gets an entry
// of its own, complete, and no two collide.
#include "nss/policy/quarantine.h"

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "policy/support/nss_standin.h"
#include "policy/support/quarantine_store.h"

namespace quvex {
namespace nss {
namespace {

using test_support::NssStandinTest;
using test_support::QuarantineStore;
using test_support::ReadWholeFile;
using test_support::WriteWholeFile;

// The fixture supplies m_nss, the volume directories that the original file lives under.
class QuarantineConcurrently : public NssStandinTest {};

TEST_F(QuarantineConcurrently, PutsOfOneNameNeverCollide) {
  QuarantineStore store;
  // The mount directory is pointed at the fixture's volumes, so the original path lies below it.
  store.Conf().m_nss_volumes_mount_dir = m_nss->VolumesDir();
  const std::string original = m_nss->VolumePath("VOL1") + "/same.exe";
  WriteWholeFile(original, "the same bytes");
  // One const ScanProto is shared by every worker thread.
  const ipc::ScanProto scan(&store.Conf(), 30);

  const int kThreads = 8;
  const int kPutsEach = 4;
  std::vector<std::vector<std::string>> data_paths(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own data_paths[t], so the vectors need no lock; t is
    // captured by value.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPutsEach; ++i) {
        request_t request(new CheckRequest(original, 14, ""),
                          CheckRequest::deleter());
        try {
          PutToQuarantine(request, scan, store.Conf());
          // m_quarantine_path is read back from the request, where the put recorded the entry's
          // data file.
          data_paths[t].push_back(request->m_quarantine_path);
        } catch (const std::exception& error) {
          ADD_FAILURE() << error.what();
        }
      }
    });
  }
  // All threads are joined before data_paths is read.
  for (std::thread& worker : workers) worker.join();

  std::set<std::string> distinct;
  for (const auto& paths : data_paths) {
    for (const std::string& path : paths) {
      distinct.insert(path);
      EXPECT_EQ("the same bytes", ReadWholeFile(path));
      EXPECT_EQ(original, GetOriginalPath(path));
    }
  }
  // 8 threads times 4 puts gives 32 entries, all with distinct paths.
  EXPECT_EQ(static_cast<size_t>(kThreads * kPutsEach), distinct.size());
  // Each entry is a data file plus its info file, so 32 entries leave 64 names.
  EXPECT_EQ(2 * distinct.size(), store.Names().size());
}

}  // namespace
}  // namespace nss
}  // namespace quvex
