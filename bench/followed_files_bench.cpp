// The bound of followed files under a user's flood: what each file costs the
// thread that ends its last hold, once the bound is full, as the flood grows.
//
// One file of root's that its worker missed is followed first; then a user's
// files, all missed as well (the bound drops the user's own, oldest first) or
// all reached (the bound drops them first, without a line), go through a
// bound of 100,000. Each run checks that root's file is still followed.
// Figures are nanoseconds per file and files per second; a flood twice or
// ten times the bound should cost each file about the same (the owners are
// kept ordered by how many files they hold, so a drop is O(log owners)).
// The WARN lines of the drops are not written (ERROR level), to measure the
// bound rather than syslog.
//
// Usage: followed_files_bench [Google Benchmark flags]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/qx_log.h"
#include "nss/daemon/followed_files.h"

namespace {

using quvex::nss::CheckRequest;
using quvex::nss::FollowedFile;
using quvex::nss::FollowedFiles;
using quvex::nss::RequestOrigin;
using quvex::nss::request_t;

constexpr size_t kLimit = 100000;

// A change of `name` checked once for `owner` at `path`, missed by its
// worker when `missed`; its holds ended.
void Checked(FollowedFiles& followed, const std::string& name, const std::string& path,
             const std::string& owner, bool missed) {
  FollowedFile* file = followed.Listed(name);
  followed.NamesToCheck(file, name, 6);
  followed.OwnedBy(file, owner);
  {
    const std::shared_ptr<RequestOrigin> origin = followed.Origin(file, path, 6);
    if (missed) origin->FileGone(request_t(new CheckRequest(path, 6, ""), CheckRequest::deleter()));
  }
  followed.Release(file);
}

void Flood(benchmark::State& state, bool missed) {
  quvex::base::Log.SetLevel(quvex::base::kLogError);
  const size_t files = static_cast<size_t>(state.range(0));
  // The names, made before the clock runs: a directory of 1,000 files each.
  std::vector<std::string> names;
  std::vector<std::string> paths;
  for (size_t i = 0; i < files; ++i) {
    const std::string relative = "u/d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
    paths.push_back("/v/" + relative);
    names.push_back("\\u\\d" + std::to_string(i / 1000) + "\\f" + std::to_string(i));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto followed = std::make_shared<FollowedFiles>("/v", kLimit, std::chrono::seconds(300));
    Checked(*followed, "\\admin\\dl\\evil.com", "/v/admin/dl/evil.com", "user admin", true);
    state.ResumeTiming();
    for (size_t i = 0; i < files; ++i) Checked(*followed, names[i], paths[i], "user u", missed);
    state.PauseTiming();
    followed->Renamed("\\admin\\dl", "\\admin\\dl2");
    const std::vector<FollowedFiles::Move> moves = followed->TakeMoves();
    if (moves.size() != 1) {
      std::fprintf(stderr, "root's file was not followed through the flood\n");
      std::abort();
    }
    followed->Release(moves[0].file);
    followed.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files));
}

void BM_MissedFlood(benchmark::State& state) { Flood(state, true); }
void BM_ReachedFlood(benchmark::State& state) { Flood(state, false); }

BENCHMARK(BM_MissedFlood)->Arg(125500)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReachedFlood)->Arg(125500)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
