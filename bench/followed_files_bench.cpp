// What the followed files cost where a user can make them work: the bound
// under a user's flood, and a rename after a great many of a directory above
// a held file.
//
// The bound: what each file costs the thread that ends its last hold, once
// the bound is full, as the flood grows. One file of root's that its worker
// missed is followed first; then a user's files, all missed as well (the
// bound drops the user's own, oldest first) or all reached (the bound drops
// them first, without a line), go through a bound of 100,000. Each run
// checks that root's file is still followed. Figures are nanoseconds per
// file and files per second; a flood twice or ten times the bound should
// cost each file about the same (the owners are kept ordered by how many
// files they hold, so a drop is O(log owners)). The WARN lines of the drops
// are not written (ERROR level), to measure the bound rather than syslog.
//
// The held file: one file with a request on its way that never ends, and a
// user's directory above it renamed 40,000, 80,000 or 160,000 times, each
// time to a fresh name in the backslash form, which may denote another
// directory (`\u\x1` is also the directory "u\x1"), so that each rename may
// leave a node behind. Then, each timed alone: one more such rename; a
// rename that merges onto the first node left behind (first where the file
// was listed, then the first node kept after each such merge); one onto a
// name left a few renames back (one of the latest); and the path where the
// held request would be opened now. Besides, the first and the last 10,000
// renames of the count, on average. Also
// the tree's nodes, and the memory the renames left in use (tcmalloc's
// count of bytes in use, and the resident set). Every count runs in a child
// process of its own, forked afresh, so that one count's memory is not
// another's; the counts alternate round by round and each figure is the
// median of the rounds with the lowest and highest beside it
// (bench_figures.h says why). None of it may grow with the count: a node
// keeps at most DirectoryTree::kLeftBehind nodes left behind for it, and a
// merge costs in proportion to its links.
//
// A file of many names: below two to eight directories, each renamed 20
// times to fresh names read otherwise, a file has more names than are
// looked at (FollowedFiles::kPlacesOfAFile). The walk that reads them, under
// the volume's mutex, after a rename elsewhere; and each next file of the
// directory, which shares the walk.
//
// Checked files (alone, with --checked-only): a rename of a directory of
// 20,000 or 100,000 files that were all checked and wait for nothing, in the
// pass before they settle. The rename and the walk that takes its moves,
// which hold the volume's mutex (every worker of the volume waits for it)
// a step at a time; the longest wait of a thread that asks for the mutex
// all the while, and without a walk; then each move's checks read and the
// move given back, file by file.
//
// A burst of renames whose looks at the volume are slow (alone, with
// --renames-only): the longest a worker waits for the volume's mutex
// meanwhile.
//
// Usage: followed_files_bench [--held-only | --names-only | --checked-only | --renames-only]
//                             [--held-rounds N] [Google Benchmark flags]
//   --held-only: the held file's renames alone; --names-only: the file of
//   many names alone; --checked-only: the checked files alone;
//   --renames-only: the burst of renames alone; --held-rounds: the rounds of
//   each (7 by default). The held file's figures come first, before the
//   flood has grown the allocator's heap.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/qx_log.h"
#include "bench_figures.h"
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

// --- a rename after many, with one file held ---------------------------------

using Clock = std::chrono::steady_clock;

// The figures of one count of renames, as a child measured them.
struct HeldRenames {
  double first_ns = 0;        // the first kStretch renames, on average
  double last_ns = 0;         // the last kStretch renames, on average
  double rename_ns = 0;       // one more rename to a fresh name
  double merge_first_ns = 0;  // a rename onto the first node left behind
  double merge_latest_ns = 0; // a rename onto a name left a few renames back
  double path_ns = 0;         // the held request's path now
  double directories = 0;     // the tree's nodes
  double heap_kib = 0;        // bytes in use, grown since the child began
  double rss_kib = 0;         // resident set, grown likewise
};

// The allocator's bytes in use, or -1 without tcmalloc in the process.
double HeapBytes() {
  typedef int (*NumericProperty)(const char* name, size_t* value);
  static const NumericProperty property =
      reinterpret_cast<NumericProperty>(::dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  size_t value = 0;
  if (property == nullptr || !property("generic.current_allocated_bytes", &value)) return -1;
  return static_cast<double>(value);
}

double RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atof(line.c_str() + 6);
  }
  return -1;
}

double NanosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "followed_files_bench: %s\n", what.c_str());
  std::abort();
}

// `\u\d\f` listed and requested, its request held for ever; then `\u\d`
// renamed `renames` times to fresh names, and the single operations timed.
HeldRenames MeasureHeldRenames(size_t renames) {
  // Each single operation but the first merge is timed this many times,
  // and its median kept: one preemption is no figure.
  const int kSamples = 101;
  // A merge comes back after this many renames away, onto the name left
  // kBack renames before the last (one of the latest nodes left behind).
  const int kAway = 20;
  const int kBack = 8;
  // The renames averaged at the start and at the end of the count.
  const size_t kStretch = 10000;
  std::vector<std::string> first_names, last_names;
  for (size_t i = 1; i <= kStretch; ++i) {
    first_names.push_back("\\u\\x" + std::to_string(i));
    last_names.push_back("\\u\\x" + std::to_string(renames - kStretch + i));
  }
  const double heap_before = HeapBytes();
  const double rss_before = RssKiB();
  HeldRenames figures;
  auto followed = std::make_shared<FollowedFiles>("/v", kLimit, std::chrono::seconds(300));
  FollowedFile* file = followed->Listed("\\u\\d\\f");
  followed->NamesToCheck(file, "\\u\\d\\f", 6);
  const request_t request(new CheckRequest("/v/u/d/f", 6, ""), CheckRequest::deleter());
  request->m_origin = followed->Origin(file, "/v/u/d/f", 6);
  followed->Release(file);

  std::string name = "\\u\\d";
  size_t fresh = 0;
  const auto fresh_name = [&fresh] { return "\\u\\x" + std::to_string(++fresh); };
  const auto rename_to = [&](const std::string& to) {
    followed->Renamed(name, to);
    name = to;
  };
  const auto timed_rename_to = [&](const std::string& to) {
    const auto start = Clock::now();
    followed->Renamed(name, to);
    const double took = NanosecondsSince(start);
    name = to;
    return took;
  };
  // Where the held request opens its file: the renames surely moved it.
  const auto check_path = [&] {
    std::string expected = "/v" + name + "/f";
    std::replace(expected.begin(), expected.end(), '\\', '/');
    const std::string path = request->m_origin->CurrentPath(*request);
    if (path != expected) Fail("the held request opens " + path + ", not " + expected);
  };

  // The names of the stretches averaged are made before the clock runs,
  // and before the memory is first read.
  const auto timed_stretch = [&](const std::vector<std::string>& names) {
    const auto start = Clock::now();
    for (const std::string& to : names) rename_to(to);
    return NanosecondsSince(start) / static_cast<double>(names.size());
  };
  figures.first_ns = timed_stretch(first_names);
  fresh = kStretch;
  for (size_t i = 2 * kStretch; i < renames; ++i) rename_to(fresh_name());
  figures.last_ns = timed_stretch(last_names);
  fresh = renames;
  check_path();
  figures.directories = static_cast<double>(followed->Directories());
  figures.heap_kib = heap_before < 0 ? -1 : (HeapBytes() - heap_before) / 1024;
  figures.rss_kib = RssKiB() - rss_before;

  std::vector<double> times;
  for (int i = 0; i < kSamples; ++i) {
    const std::string to = fresh_name();
    times.push_back(timed_rename_to(to));
  }
  figures.rename_ns = MedianOf(times);

  // The first node left behind stands until a merge takes it: the first
  // sample merges onto the name the file was listed at; each later one,
  // after renames away, onto the first node kept by then, whose name is the
  // file's oldest (NamesToCheck gives them newest first).
  times.clear();
  times.push_back(timed_rename_to("\\u\\d"));
  check_path();
  for (int i = 1; i < kSamples; ++i) {
    for (int away = 0; away < kAway; ++away) rename_to(fresh_name());
    FollowedFile* again = followed->Listed(name + "\\f");
    std::string first = followed->NamesToCheck(again, name + "\\f", 6).back();
    followed->Release(again);
    first.resize(first.size() - 2);
    times.push_back(timed_rename_to(first));
  }
  figures.merge_first_ns = MedianOf(times);
  check_path();

  times.clear();
  for (int i = 0; i < kSamples; ++i) {
    std::vector<std::string> left;
    for (int away = 0; away < kAway; ++away) {
      left.push_back(name);
      rename_to(fresh_name());
    }
    times.push_back(timed_rename_to(left[left.size() - kBack]));
  }
  figures.merge_latest_ns = MedianOf(times);
  check_path();

  times.clear();
  for (int i = 0; i < kSamples; ++i) {
    const auto asked = Clock::now();
    const std::string path = request->m_origin->CurrentPath(*request);
    times.push_back(NanosecondsSince(asked));
    if (path.empty()) Fail("no path for the held request");
  }
  figures.path_ns = MedianOf(times);
  if (followed->Size() != 1) Fail("the held file is not the one file followed");
  return figures;
}

// MeasureHeldRenames in a child forked from this (single-threaded) process.
HeldRenames HeldRenamesInAChild(size_t renames) {
  std::fflush(stdout);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::close(report[0]);
    // Plain doubles: the struct goes through the pipe as it is.
    const HeldRenames figures = MeasureHeldRenames(renames);
    ::_exit(::write(report[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
  }
  ::close(report[1]);
  HeldRenames figures;
  const size_t bytes = sizeof figures;
  size_t got = 0;
  for (ssize_t read; got < bytes && (read = ::read(report[0], reinterpret_cast<char*>(&figures) + got,
                                                   bytes - got)) > 0;) {
    got += static_cast<size_t>(read);
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != bytes || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the child measuring " + std::to_string(renames) + " renames failed");
  }
  return figures;
}

void HeldFileRenames(int rounds) {
  quvex::base::Log.SetLevel(quvex::base::kLogError);
  const std::vector<size_t> counts = {40000, 80000, 160000};
  struct Measures {
    quvex::bench::Rounds first, last, rename, merge_first, merge_latest, path, directories, heap, rss;
  };
  std::vector<Measures> measures(counts.size());
  for (int round = 0; round < rounds; ++round) {
    // Each round starts with another count: none always runs first.
    for (size_t turn = 0; turn < counts.size(); ++turn) {
      const size_t at = (turn + static_cast<size_t>(round)) % counts.size();
      const HeldRenames figures = HeldRenamesInAChild(counts[at]);
      Measures& m = measures[at];
      m.first.Add(figures.first_ns);
      m.last.Add(figures.last_ns);
      m.rename.Add(figures.rename_ns);
      m.merge_first.Add(figures.merge_first_ns);
      m.merge_latest.Add(figures.merge_latest_ns);
      m.path.Add(figures.path_ns);
      m.directories.Add(figures.directories);
      m.heap.Add(figures.heap_kib);
      m.rss.Add(figures.rss_kib);
    }
    std::printf("held file: round %d of %d done\n", round + 1, rounds);
    std::fflush(stdout);
  }
  std::printf("\n== a held file's directory renamed to fresh names read otherwise: medians of %d "
              "interleaved rounds (lowest-highest), nanoseconds unless said\n",
              rounds);
  for (size_t at = 0; at < counts.size(); ++at) {
    const Measures& m = measures[at];
    std::printf("%6zu renames: first 10,000 %s  last 10,000 %s  next rename %s  merge onto the first name %s  "
                "merge onto a latest name %s  request's path now %s  nodes %s  heap in use %s KiB  "
                "RSS %s KiB\n",
                counts[at], m.first.Text("%.0f").c_str(), m.last.Text("%.0f").c_str(), m.rename.Text("%.0f").c_str(),
                m.merge_first.Text("%.0f").c_str(), m.merge_latest.Text("%.0f").c_str(),
                m.path.Text("%.0f").c_str(), m.directories.Text("%.0f").c_str(), m.heap.Text("%.1f").c_str(),
                m.rss.Text("%.0f").c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
}

// A file below `levels` directories, each renamed 20 times to fresh names
// read otherwise, so that the file has far more names than are looked at:
// the time of the walk that reads them (a rename elsewhere, then the
// file's names) and that of each next file of the directory, which shares
// it; in nanoseconds, medians of the samples.
struct NamesFigures {
  double walk_ns;
  double next_file_ns;
};

NamesFigures MeasureManyNames(int levels) {
  constexpr int kRenames = 20;
  constexpr int kFiles = 100;
  constexpr int kSamples = 31;
  FollowedFiles followed("/v", kLimit, std::chrono::seconds(300));
  std::string listed;
  for (int level = 0; level < levels; ++level) listed += "\\" + std::string(1, char('a' + level)) + "0";
  FollowedFile* file = followed.Listed(listed + "\\f");
  FollowedFile* elsewhere = followed.Listed("\\d\\x");
  std::string directory;
  for (int level = 0; level < levels; ++level) {
    const std::string stem = "\\" + std::string(1, char('a' + level));
    for (int i = 0; i < kRenames; ++i) {
      const std::string name = directory + stem + std::to_string(i);
      followed.Release(followed.Listed(name + "\\g"));
      followed.Renamed(name, directory + stem + std::to_string(i + 1));
    }
    directory += stem + std::to_string(kRenames);
  }
  std::vector<FollowedFile*> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(followed.Listed(directory + "\\h" + std::to_string(i)));
  // A rename elsewhere changes the tree: the names are read anew.
  bool at_d = true;
  const auto rename_elsewhere = [&] {
    followed.Renamed(at_d ? "\\d" : "\\e", at_d ? "\\e" : "\\d");
    at_d = !at_d;
  };
  NamesFigures figures;
  std::vector<double> times;
  for (int i = 0; i < kSamples; ++i) {
    rename_elsewhere();
    const auto start = Clock::now();
    const size_t names = followed.NamesToCheck(file, listed + "\\f", 6).size();
    times.push_back(NanosecondsSince(start));
    if (names != 1 + FollowedFiles::kPlacesOfAFile) Fail("a file of many names has " + std::to_string(names));
  }
  figures.walk_ns = MedianOf(times);
  times.clear();
  for (int i = 0; i < kSamples; ++i) {
    rename_elsewhere();
    followed.NamesToCheck(files[0], directory + "\\h0", 6);
    const auto start = Clock::now();
    for (int at = 1; at < kFiles; ++at) followed.NamesToCheck(files[at], directory + "\\h" + std::to_string(at), 6);
    times.push_back(NanosecondsSince(start) / (kFiles - 1));
  }
  figures.next_file_ns = MedianOf(times);
  for (FollowedFile* held : files) followed.Release(held);
  followed.Release(elsewhere);
  followed.Release(file);
  return figures;
}

void ManyNames(int rounds) {
  quvex::base::Log.SetLevel(quvex::base::kLogError);
  const std::vector<int> levels = {2, 3, 5, 8};
  std::vector<quvex::bench::Rounds> walks(levels.size()), next_files(levels.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t turn = 0; turn < levels.size(); ++turn) {
      const size_t at = (turn + static_cast<size_t>(round)) % levels.size();
      const NamesFigures figures = MeasureManyNames(levels[at]);
      walks[at].Add(figures.walk_ns / 1000);
      next_files[at].Add(figures.next_file_ns / 1000);
    }
  }
  std::printf("\n== a file's names read at their bound (%zu), below directories renamed to fresh names read "
              "otherwise: medians of %d interleaved rounds (lowest-highest), microseconds\n",
              FollowedFiles::kPlacesOfAFile, rounds);
  for (size_t at = 0; at < levels.size(); ++at) {
    std::printf("%d levels: the walk %s  each next file of the directory %s\n", levels[at],
                walks[at].Text("%.1f").c_str(), next_files[at].Text("%.1f").c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
}

// --- a rename above many checked files --------------------------------------

// `files` files of `\u\d`, each checked (a worker reached it) and without
// a request on its way, not yet settled; then `\u\d` renamed. Timed: the
// rename and the walk that takes its moves; the longest that a thread which
// asks the followed files for something every 50 µs (as a worker would)
// waits for one answer meanwhile, and, for the noise of the machine, over
// as long a time right after, with no walk; and the moves given back, in
// milliseconds.
struct CheckedFigures {
  double walk_ms;
  double longest_wait_ms;
  double longest_quiet_wait_ms;
  double released_ms;
};

// Asks `followed` for its size every `period` until `stop`; the longest
// wait, in milliseconds.
double LongestWait(const FollowedFiles& followed, const std::atomic<bool>& stop,
                   std::chrono::microseconds period = std::chrono::microseconds(50)) {
  double longest_ns = 0;
  while (!stop.load()) {
    const auto asked = Clock::now();
    followed.Size();
    longest_ns = std::max(longest_ns, NanosecondsSince(asked));
    std::this_thread::sleep_for(period);
  }
  return longest_ns / 1e6;
}

CheckedFigures MeasureCheckedRename(size_t files) {
  FollowedFiles followed("/v", 2 * files, std::chrono::seconds(300));
  for (size_t i = 0; i < files; ++i) {
    const std::string leaf = "f" + std::to_string(i);
    FollowedFile* file = followed.Listed("\\u\\d\\" + leaf);
    followed.NamesToCheck(file, "\\u\\d\\" + leaf, 6);
    struct stat status = {};
    status.st_dev = 1;
    status.st_ino = i + 1;
    status.st_size = 6;
    followed.Reached(file, quvex::nss::FileIdentity::Of(status), "/v/u/d/" + leaf);
    followed.Release(file);
  }
  CheckedFigures figures;
  std::atomic<bool> stop{false};
  std::thread worker([&] { figures.longest_wait_ms = LongestWait(followed, stop); });
  auto start = Clock::now();
  followed.Renamed("\\u\\d", "\\u\\e");
  std::vector<FollowedFiles::Move> moves = followed.TakeMoves();
  figures.walk_ms = NanosecondsSince(start) / 1e6;
  stop = true;
  worker.join();
  if (moves.size() != files) Fail("a rename above checked files moved " + std::to_string(moves.size()));
  stop = false;
  std::thread quiet([&] { figures.longest_quiet_wait_ms = LongestWait(followed, stop); });
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(figures.walk_ms));
  stop = true;
  quiet.join();
  start = Clock::now();
  for (FollowedFiles::Move& move : moves) {
    followed.Refresh(&move);
    followed.Release(move.file);
  }
  figures.released_ms = NanosecondsSince(start) / 1e6;
  return figures;
}

void CheckedRenames(int rounds) {
  quvex::base::Log.SetLevel(quvex::base::kLogError);
  const std::vector<size_t> counts = {20000, 100000};
  std::vector<quvex::bench::Rounds> walks(counts.size()), waits(counts.size()), quiet_waits(counts.size()),
      released(counts.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t turn = 0; turn < counts.size(); ++turn) {
      const size_t at = (turn + static_cast<size_t>(round)) % counts.size();
      const CheckedFigures figures = MeasureCheckedRename(counts[at]);
      walks[at].Add(figures.walk_ms);
      waits[at].Add(figures.longest_wait_ms);
      quiet_waits[at].Add(figures.longest_quiet_wait_ms);
      released[at].Add(figures.released_ms);
    }
  }
  std::printf("\n== a rename above checked files: medians of %d interleaved rounds (lowest-highest), "
              "milliseconds\n", rounds);
  for (size_t at = 0; at < counts.size(); ++at) {
    std::printf("%zu files: the rename and its walk %s  a worker's longest wait meanwhile %s (with no walk %s)  "
                "the moves given back %s\n",
                counts[at], walks[at].Text("%.1f").c_str(), waits[at].Text("%.2f").c_str(),
                quiet_waits[at].Text("%.2f").c_str(), released[at].Text("%.1f").c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
}

// --- a burst of renames whose looks wait on a slow volume --------------------
//
// A user renames their own directory back and forth, 1,000 times, in the
// backslash form: each rename may have taken another reading's directory, so
// it asks the volume whether something still stands at the name renamed
// (DirectoryTree::GoneAt), and each look takes 0.1 ms or 1 ms (a sleep, as a
// round trip to a busy NSS). A thread that asks the followed files for
// something every 200 µs, as a worker between scans, measures its longest
// wait meanwhile, and, for the noise of the machine, over as long a time
// right after with no rename. Also the burst's time and its looks per
// rename. Alone with --renames-only.

struct BurstFigures {
  double burst_ms;
  double looks_per_rename;
  double longest_wait_ms;
  double longest_quiet_wait_ms;
};

BurstFigures MeasureRenameBurst(std::chrono::microseconds look) {
  constexpr int kRenames = 1000;
  constexpr int kFiles = 100;
  const auto period = std::chrono::microseconds(200);
  FollowedFiles followed("/v", kLimit, std::chrono::seconds(300));
  for (int i = 0; i < kFiles; ++i) followed.Release(followed.Listed("\\u\\d\\f" + std::to_string(i)));
  size_t looks = 0;
  const auto slow_look = [&looks, look](const std::string&) {
    ++looks;
    std::this_thread::sleep_for(look);
    return true;
  };
  BurstFigures figures;
  std::atomic<bool> stop{false};
  std::thread worker([&] { figures.longest_wait_ms = LongestWait(followed, stop, period); });
  const auto start = Clock::now();
  for (int i = 0; i < kRenames; ++i) {
    const bool there = i % 2 == 0;
    followed.Renamed(there ? "\\u\\d" : "\\u\\e", there ? "\\u\\e" : "\\u\\d", slow_look);
  }
  figures.burst_ms = NanosecondsSince(start) / 1e6;
  stop = true;
  worker.join();
  figures.looks_per_rename = static_cast<double>(looks) / kRenames;
  if (followed.Size() != kFiles) Fail("a burst of renames lost files");
  stop = false;
  std::thread quiet([&] { figures.longest_quiet_wait_ms = LongestWait(followed, stop, period); });
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(figures.burst_ms));
  stop = true;
  quiet.join();
  return figures;
}

void RenameBursts(int rounds) {
  quvex::base::Log.SetLevel(quvex::base::kLogError);
  const std::vector<std::chrono::microseconds> looks = {std::chrono::microseconds(100),
                                                        std::chrono::microseconds(1000)};
  std::vector<quvex::bench::Rounds> bursts(looks.size()), per_rename(looks.size()), waits(looks.size()),
      quiet_waits(looks.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t turn = 0; turn < looks.size(); ++turn) {
      const size_t at = (turn + static_cast<size_t>(round)) % looks.size();
      const BurstFigures figures = MeasureRenameBurst(looks[at]);
      bursts[at].Add(figures.burst_ms);
      per_rename[at].Add(figures.looks_per_rename);
      waits[at].Add(figures.longest_wait_ms);
      quiet_waits[at].Add(figures.longest_quiet_wait_ms);
    }
    std::printf("rename bursts: round %d of %d done\n", round + 1, rounds);
    std::fflush(stdout);
  }
  std::printf("\n== 1,000 renames back and forth of a directory, each look at the volume slow: medians of %d "
              "interleaved rounds (lowest-highest), milliseconds\n",
              rounds);
  for (size_t at = 0; at < looks.size(); ++at) {
    std::printf("looks of %.1f ms: the burst %s (%s looks a rename)  a worker's longest wait meanwhile %s "
                "(with no rename %s)\n",
                static_cast<double>(looks[at].count()) / 1000, bursts[at].Text("%.0f").c_str(),
                per_rename[at].Text("%.1f").c_str(), waits[at].Text("%.2f").c_str(),
                quiet_waits[at].Text("%.2f").c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool held_only = false;
  bool names_only = false;
  bool checked_only = false;
  bool renames_only = false;
  int held_rounds = 7;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--held-only") == 0) {
      held_only = true;
    } else if (std::strcmp(argv[i], "--names-only") == 0) {
      names_only = true;
    } else if (std::strcmp(argv[i], "--checked-only") == 0) {
      checked_only = true;
    } else if (std::strcmp(argv[i], "--renames-only") == 0) {
      renames_only = true;
    } else if (std::strcmp(argv[i], "--held-rounds") == 0 && i + 1 < argc) {
      held_rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  try {
    if (checked_only) {
      CheckedRenames(held_rounds);
    } else if (renames_only) {
      RenameBursts(held_rounds);
    } else {
      if (!names_only) HeldFileRenames(held_rounds);
      if (!held_only) ManyNames(held_rounds);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "followed_files_bench: %s\n", e.what());
    return 1;
  }
  if (!held_only && !names_only && !checked_only && !renames_only) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
