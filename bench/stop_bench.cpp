// The time quvex-nss takes to stop, from SIGTERM to its exit, with many files
// queued: each is named in the log at the stop, and the queue asks the
// volume whether each file still exists while its time for that lasts
// (CheckQueue::kExistenceCheckTime), so the figure shows what the volume's
// latency and the number of queued files cost a stop.
//
// Every round starts a daemon whose one check worker is held by a scanner
// that never answers, queues the files behind it (their events injected into
// the stand-in NSS), and stops the daemon; the held scan is ended once the
// daemon has set its stop flag. Three kinds of round alternate: no file
// queued (what a stop costs anyway), the files queued on a fast volume, and
// the same on a slow one (the stand-in's lstat delay, every lstat of a volume
// entry waiting that long first). Each is reported as the median of its
// rounds with the lowest and highest beside it (bench_figures.h says why).
//
// Usage: stop_bench [--quick] [--files N] [--lstat-delay-us N] [--rounds N]
//   --quick: 5,000 files and 3 rounds; defaults: 50,000 files, 2,000 us
//   (about what an lstat of the stand-in costs under load), 5 rounds.
// Needs /dev/fuse.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_processes.h"

namespace quvex {
namespace {

using bench::Rounds;
using Clock = std::chrono::steady_clock;

const char kDropped[] = " - not scanned: dropped from the queue at shutdown";

// The files every round queues, made once behind the volume, 1000 to a
// directory; their events.
std::vector<std::string> MakeEvents(const bench::NssProcess& nss, int count) {
  std::vector<std::string> events;
  events.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string directory = "s" + std::to_string(i / 1000);
    if (i % 1000 == 0) ::mkdir((nss.Backing() + "/" + directory).c_str(), 0755);
    const std::string relative = directory + "/f" + std::to_string(i);
    std::ofstream(nss.Backing() + "/" + relative) << "clean";
    events.push_back(bench::FileEvent(relative, 5));
  }
  std::ofstream(nss.Backing() + "/held") << "clean";
  return events;
}

struct Stop {
  double seconds;  // from SIGTERM to the exit
  int named;       // files named as dropped
};

// One daemon: `events` queued behind the held worker, the lstat delay set,
// then the stop.
Stop StopWithQueued(const bench::NssProcess& nss, const std::vector<std::string>& events, size_t count,
                    unsigned lstat_delay_us) {
  test_support::StandinProcess::Config scanner;
  scanner.tcp = false;
  scanner.rules = {"* delay_ms=3600000"};
  test_support::StandinProcess quvexd(scanner);
  bench::TempDir dir;
  bench::AgentProcess agent(bench::DaemonConfig(
      dir, nss, quvexd.UnixSpec(), "debug",
      "NSS/CheckPoolOptions=1-1\nDaemonCommunication/Timeout=3600\n"));
  std::atomic<bool> started(false), stopping(false);
  std::atomic<size_t> queued(0);
  std::atomic<int> named(0);
  bench::DaemonProcess daemon(agent.Spec(), {"QX_NSS_MANAGE=" + nss.Manage()},
                              [&](const std::string& line, Clock::time_point) {
                                if (line.find("threads in pool") != std::string::npos) started = true;
                                if (line.find(" DEBUG Add to queue: [") != std::string::npos) ++queued;
                                if (line.find("BlockForRestart: blocking for restart/stop") !=
                                    std::string::npos) {
                                  stopping = true;
                                }
                                if (line.find(kDropped) != std::string::npos) ++named;
                              });
  if (!bench::WaitFor([&] { return started.load(); })) throw std::runtime_error("no daemon start");
  // The worker takes the first file and waits on the scanner for ever. A
  // scan the scanner has not received when it goes waits for its connection
  // to time out: that is not the stop's cost.
  nss.Inject(bench::FileEvent("held", 5));
  if (!bench::WaitFor([&] { return !quvexd.Requests().empty(); })) {
    throw std::runtime_error("the held scan did not reach the scanner");
  }
  std::string batch;
  for (size_t i = 0; i < count; ++i) {
    batch += events[i];
    if ((i + 1) % 10000 == 0 || i + 1 == count) {
      nss.Inject(batch);
      batch.clear();
    }
  }
  if (!bench::WaitFor([&] { return queued.load() >= count + 1; }, std::chrono::minutes(15))) {
    throw std::runtime_error("the collector did not queue every event");
  }
  nss.Control("lstat-delay\n" + std::to_string(lstat_delay_us));
  const Clock::time_point signalled = Clock::now();
  daemon.Signal(SIGTERM);
  if (!bench::WaitFor([&] { return stopping.load(); })) throw std::runtime_error("no stop flag");
  quvexd.Stop();
  const int status = daemon.Wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
  nss.Control("lstat-delay\n0");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the daemon did not exit with status 0");
  }
  return Stop{seconds, named.load()};
}

}  // namespace
}  // namespace quvex

int main(int argc, char** argv) {
  using namespace quvex;
  int files = 50000;
  int rounds = 5;
  unsigned lstat_delay_us = 2000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      files = 5000;
      rounds = 3;
    } else if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--lstat-delay-us") == 0 && i + 1 < argc) {
      lstat_delay_us = static_cast<unsigned>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: stop_bench [--quick] [--files N] [--lstat-delay-us N] [--rounds N]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    bench::NssProcess nss;
    const std::vector<std::string> events = MakeEvents(nss, files);
    Rounds empty, fast, slow;
    for (int round = 0; round < rounds; ++round) {
      empty.Add(StopWithQueued(nss, events, 0, 0).seconds);
      for (const auto& [kind, delay] : {std::make_pair(&fast, 0u), std::make_pair(&slow, lstat_delay_us)}) {
        const Stop stop = StopWithQueued(nss, events, events.size(), delay);
        if (stop.named != files) {
          throw std::runtime_error("named " + std::to_string(stop.named) + " of " +
                                   std::to_string(files) + " files");
        }
        kind->Add(stop.seconds);
      }
      std::printf("round %d: empty %.2f s, fast %.2f s, slow %.2f s\n", round + 1, empty.Last(),
                  fast.Last(), slow.Last());
      std::fflush(stdout);
    }
    std::printf("\n== stop: SIGTERM to exit, medians of %d interleaved rounds (lowest-highest)\n", rounds);
    std::printf("no file queued                          %s s\n", empty.Text("%.2f").c_str());
    std::printf("%d files queued                      %s s\n", files, fast.Text("%.2f").c_str());
    std::printf("%d files queued, lstat delay %u us  %s s\n", files, lstat_delay_us,
                slow.Text("%.2f").c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stop_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
