// The files the daemon scans a second time, with their contents, while
// files are made beside them.
//
// quvex-nss (a process) protects the stand-in NSS's VOL1 and sends the
// stand-in quvexd only names (UNIX), counting an answer for the file it
// holds only where the name led to that file until the answer; else it
// scans the file again with its contents. A writer makes files of 1 KiB at
// 100 files a second, in turn in each of 10 directories, and NSS lists them
// for the daemon to scan, while the daemon is reloaded (SIGHUP) every second,
// as an administrator's script may: every file is written beside the ones
// written before it, in its own directory, while they are scanned. Nothing
// on their ways is renamed, so every second scan is one too many. Three
// shapes: the 10 directories right below the volume; three levels down
// (VOL1/<round>/q/dN); and three levels down with each file in a directory
// of its own made just before it, beside those of the files before it
// (VOL1/<round>/q/f<i>/), so that what is made is made beside a directory on
// the way. Per shape, the share of the files scanned twice, counted from
// quvexd's requests: the median of the rounds with the lowest and highest
// round (bench_figures.h says why). The shapes alternate round by round.
//
// Usage: rescan_bench [--rounds N] [--files N] [--scan-us MICROSECONDS]
//   --rounds: rounds of each shape (3); --files: files a round (800);
//   --scan-us: the CPU time quvexd spends on each file (400, about what a
//   real engine spends on 1 KiB).
// Needs /dev/fuse.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "bench_processes.h"

namespace {

using namespace quvex;
using Clock = std::chrono::steady_clock;

const int kDirectories = 10;
const int kFilesPerSecond = 100;

int g_rounds = 3;
int g_files = 800;
int g_scan_us = 400;

// A shape of the volume's tree: the directory below the volume of a round's
// file `i`, and the directories above those that the round makes first. The
// files' directories are made first too, or, `one_each`, each just before
// its file.
struct Shape {
  const char* what;
  std::string (*directory)(int round, int i);
  std::vector<std::string> (*above)(int round);
  bool one_each;
};

std::string RightBelow(int round, int i) {
  return "r" + std::to_string(round) + "d" + std::to_string(i % kDirectories);
}
std::vector<std::string> NothingAbove(int) { return {}; }
std::string ThreeDown(int round, int i) {
  return "r" + std::to_string(round) + "/q/d" + std::to_string(i % kDirectories);
}
std::string OwnDirectory(int round, int i) { return "r" + std::to_string(round) + "/q/f" + std::to_string(i); }
std::vector<std::string> TwoAbove(int round) {
  return {"r" + std::to_string(round), "r" + std::to_string(round) + "/q"};
}

const Shape kShapes[] = {
    {"right below the volume", RightBelow, NothingAbove, false},
    {"three levels down", ThreeDown, TwoAbove, false},
    {"three down, beside its directory", OwnDirectory, TwoAbove, true},
};
const int kShapeCount = sizeof kShapes / sizeof kShapes[0];

// quvex-nss on the stand-in NSS, quvexd spending --scan-us on each file and
// logging every request; the paths of the files it has found clean.
class Scene {
 public:
  Scene()
      : m_quvexd(Scanner()),
        m_agent(bench::DaemonConfig(m_dir, m_nss, m_quvexd.UnixSpec(), "info")),
        m_daemon(m_agent.Spec(), {"QX_NSS_MANAGE=" + m_nss.Manage()},
                 [this](const std::string& line, Clock::time_point) { Take(line); }) {
    if (!bench::WaitFor([this] { return m_started.load(); })) throw std::runtime_error("no daemon start");
  }

  const bench::NssProcess& Nss() const { return m_nss; }
  const bench::DaemonProcess& Daemon() const { return m_daemon; }
  size_t Clean() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clean;
  }
  // How many requests quvexd received for each of `paths`.
  std::map<std::string, int> Requests(const std::vector<std::string>& paths) const {
    std::map<std::string, int> counts;
    for (const std::string& path : paths) counts[path] = 0;
    for (const auto& request : m_quvexd.Requests()) {
      for (auto& count : counts) {
        if (request.bytes.find(count.first) != std::string::npos) ++count.second;
      }
    }
    return counts;
  }

 private:
  static test_support::StandinProcess::Config Scanner() {
    test_support::StandinProcess::Config config;
    config.tcp = false;
    config.rules = {"* cpu_us=" + std::to_string(g_scan_us)};
    return config;
  }
  void Take(const std::string& line) {
    if (line.find("threads in pool") != std::string::npos) m_started = true;
    if (line.size() > 5 && line.compare(line.size() - 5, 5, " - ok") == 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_clean;
    }
  }

  bench::TempDir m_dir;
  bench::NssProcess m_nss;
  test_support::StandinProcess m_quvexd;
  bench::AgentProcess m_agent;
  std::atomic<bool> m_started{false};
  std::mutex m_mutex;
  size_t m_clean = 0;
  bench::DaemonProcess m_daemon;  // last: its reader thread uses the rest
};

// One round of `shape`: the share of its files scanned twice.
double Round(Scene& scene, const Shape& shape, int round) {
  const std::string backing = scene.Nss().Backing() + "/";
  const std::string volume = scene.Nss().Volume() + "/";
  // Made behind the volume: only the files raise events.
  for (const std::string& above : shape.above(round)) ::mkdir((backing + above).c_str(), 0755);
  if (!shape.one_each) {
    for (int i = 0; i < kDirectories; ++i) ::mkdir((backing + shape.directory(round, i)).c_str(), 0755);
  }
  const size_t clean_before = scene.Clean();

  std::atomic<bool> writing(true);
  std::thread reloads([&] {
    while (writing) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      scene.Daemon().Signal(SIGHUP);
    }
  });
  const std::string contents(1024, 'q');
  std::vector<std::string> paths;
  const auto start = Clock::now();
  for (int i = 0; i < g_files; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / kFilesPerSecond));
    const std::string directory = shape.directory(round, i);
    if (shape.one_each) ::mkdir((backing + directory).c_str(), 0755);
    paths.push_back(volume + directory + "/f" + std::to_string(i) + ".txt");
    std::ofstream(paths.back(), std::ios::binary) << contents;
  }
  const bool scanned = bench::WaitFor([&] { return scene.Clean() >= clean_before + paths.size(); });
  writing = false;
  reloads.join();
  if (!scanned) throw std::runtime_error("the daemon did not scan every file");

  int twice = 0;
  for (const auto& count : scene.Requests(paths)) {
    if (count.second > 1) ++twice;
  }
  std::printf("  %s, round %d: %d of %zu files scanned twice\n", shape.what, round, twice, paths.size());
  std::fflush(stdout);
  return static_cast<double>(twice) / paths.size();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const auto number = [&](int* value) {
      if (i + 1 >= argc) return false;
      *value = std::atoi(argv[++i]);
      return *value > 0;
    };
    if (!((std::strcmp(argv[i], "--rounds") == 0 && number(&g_rounds)) ||
          (std::strcmp(argv[i], "--files") == 0 && number(&g_files)) ||
          (std::strcmp(argv[i], "--scan-us") == 0 && number(&g_scan_us)))) {
      std::fprintf(stderr, "usage: rescan_bench [--rounds N] [--files N] [--scan-us MICROSECONDS]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    std::printf("== files scanned twice: %d files at %d files/s into %d directories, SIGHUP every second, "
                "quvexd spending %d us CPU per file\n",
                g_files, kFilesPerSecond, kDirectories, g_scan_us);
    Scene scene;
    bench::Rounds shares[kShapeCount];
    int round = 0;
    for (int r = 0; r < g_rounds; ++r) {
      for (int s = 0; s < kShapeCount; ++s) shares[s].Add(100 * Round(scene, kShapes[s], round++));
    }
    std::printf("\n== summary\n");
    for (int s = 0; s < kShapeCount; ++s) {
      std::printf("scanned twice, files made beside them %-33s %s %% of %d files  (target 0)\n", kShapes[s].what,
                  shares[s].Text("%.1f").c_str(), g_files);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rescan_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
