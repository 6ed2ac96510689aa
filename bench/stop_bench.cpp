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
// Besides, a stop after a directory of queued files was renamed (its own
// section below): stop_bench --renamed-only runs it alone.
//
// Usage: stop_bench [--quick] [--files N] [--lstat-delay-us N] [--rounds N]
//   --quick: 5,000 files and 3 rounds; defaults: 50,000 files, 2,000 us
//   (about what an lstat of the stand-in costs under load), 5 rounds.
// Needs /dev/fuse.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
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

// --- a rename just listed, and one not yet listed, at the stop ---------------
//
// The files of a directory queued behind the held worker, and the directory
// renamed through the mount (mv u/d u/d1): a request that waits moves with
// its file, so the stop names each file once, where the rename put it,
// whether a pass listed the rename before the SIGTERM or only the stop's
// last pass lists it. Each round has one stop of each kind; reported are the
// time to exit, the files named, those named twice or at their old path,
// named although found clean, taken for gone by the queue (and how many of
// those at their old path), and the files of the directory named nowhere
// where they are. It runs first, on at most 20,000 files; --renamed-only
// runs it alone.

namespace quvex {
namespace {

// What the daemon's lines said of the files of `u/d` at a stop that came
// after `mv u/d u/d1` through the mount.
struct RenamedStop {
  double seconds = 0;    // from SIGTERM to the exit
  int named = 0;         // lines naming a file dropped at the stop
  int named_twice = 0;   // files named more than once
  int stale = 0;         // lines naming a file at u/d/, where it no longer is
  int clean_named = 0;   // lines naming a file whose scan had found it clean
  int taken_gone = 0;    // files the queue took for gone (a DEBUG line each)
  int gone_stale = 0;    // of those, at u/d/: looked for where they no longer are
  int unnamed = 0;       // files of u/d named nowhere at u/d1/
};

// The answer to one command on the stand-in NSS's control file, its "ok"
// line taken off.
std::string NssAnswer(const bench::NssProcess& nss, const std::string& command) {
  const int fd = ::open((nss.Manage() + "/../control").c_str(), O_RDWR);
  if (fd < 0) throw std::runtime_error("cannot open the NSS control file");
  std::string answer;
  if (::pwrite(fd, command.data(), command.size(), 0) == static_cast<ssize_t>(command.size())) {
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (answer.compare(0, 3, "ok\n") != 0) throw std::runtime_error("NSS control refused: " + answer);
  return answer.substr(3);
}

std::string CurrentEpoch(const bench::NssProcess& nss) {
  const std::string epochs = NssAnswer(nss, "epochs\nVOL1");
  const std::string::size_type at = epochs.find("current=");
  if (at == std::string::npos) throw std::runtime_error("no current epoch in " + epochs);
  return epochs.substr(at + 8, epochs.find('\n', at) - at - 8);
}

// The path in a line "... [<path>] size=...".
std::string NamedPath(const std::string& line) {
  const std::string::size_type end = line.find("] size=");
  const std::string::size_type begin = end == std::string::npos ? end : line.rfind(" [", end);
  return begin == std::string::npos ? std::string() : line.substr(begin + 2, end - begin - 2);
}

// The files of u/d, `count` of them 1000 to a directory, made once behind
// the volume; their events, in batches of 10,000 as the other rounds inject
// them.
std::vector<std::string> MakeRenamedEvents(const bench::NssProcess& nss, int count) {
  ::mkdir((nss.Backing() + "/u").c_str(), 0755);
  ::mkdir((nss.Backing() + "/u/d").c_str(), 0755);
  std::vector<std::string> events;
  for (int i = 0; i < count; ++i) {
    const std::string directory = "u/d/s" + std::to_string(i / 1000);
    if (i % 1000 == 0) ::mkdir((nss.Backing() + "/" + directory).c_str(), 0755);
    const std::string relative = directory + "/f" + std::to_string(i);
    std::ofstream(nss.Backing() + "/" + relative) << "clean";
    if (i % 10000 == 0) events.emplace_back();
    events.back() += bench::FileEvent(relative, 5);
  }
  std::ofstream(nss.Backing() + "/held") << "clean";
  return events;
}

// One daemon: the files of u/d queued behind the held worker, u/d renamed
// to u/d1 through the mount, then the stop: once a pass has listed the
// rename (`listed`), or at once, before any has.
RenamedStop StopAfterRename(const bench::NssProcess& nss, const std::vector<std::string>& events, int count,
                            bool listed) {
  test_support::StandinProcess::Config scanner;
  scanner.tcp = false;
  scanner.rules = {"* delay_ms=3600000"};
  test_support::StandinProcess quvexd(scanner);
  bench::TempDir dir;
  bench::AgentProcess agent(bench::DaemonConfig(
      dir, nss, quvexd.UnixSpec(), "debug",
      "NSS/CheckPoolOptions=1-1\nDaemonCommunication/Timeout=3600\n"));
  std::atomic<bool> started(false), stopping(false);
  std::atomic<int> queued(0);
  std::mutex mutex;
  std::vector<std::string> named;  // under mutex
  std::set<std::string> clean;     // under mutex
  std::vector<std::string> gone;   // under mutex
  RenamedStop stop;
  {
    bench::DaemonProcess daemon(agent.Spec(), {"QX_NSS_MANAGE=" + nss.Manage()},
                                [&](const std::string& line, Clock::time_point) {
                                  if (line.find("threads in pool") != std::string::npos) started = true;
                                  if (line.find(" DEBUG Add to queue: [") != std::string::npos) ++queued;
                                  if (line.find("BlockForRestart: blocking for restart/stop") != std::string::npos) {
                                    stopping = true;
                                  }
                                  std::lock_guard<std::mutex> lock(mutex);
                                  if (line.find(kDropped) != std::string::npos) named.push_back(NamedPath(line));
                                  if (line.find(" - not scanned: gone before shutdown") != std::string::npos) {
                                    gone.push_back(NamedPath(line));
                                  }
                                  if (line.size() > 5 && line.compare(line.size() - 5, 5, " - ok") == 0) {
                                    clean.insert(NamedPath(line));
                                  }
                                });
    if (!bench::WaitFor([&] { return started.load(); })) throw std::runtime_error("no daemon start");
    nss.Inject(bench::FileEvent("held", 5));
    if (!bench::WaitFor([&] { return !quvexd.Requests().empty(); })) {
      throw std::runtime_error("the held scan did not reach the scanner");
    }
    for (const std::string& batch : events) nss.Inject(batch);
    if (!bench::WaitFor([&] { return queued.load() >= count + 1; }, std::chrono::minutes(15))) {
      throw std::runtime_error("the collector did not queue every event");
    }
    if (std::rename((nss.Volume() + "/u/d").c_str(), (nss.Volume() + "/u/d1").c_str()) != 0) {
      throw std::runtime_error("cannot rename u/d through the mount");
    }
    if (listed) {
      // The epoch that holds the rename is this one or an earlier one: once
      // two more have begun, the pass that listed it has ended.
      const std::string holding = CurrentEpoch(nss);
      std::string next;
      if (!bench::WaitFor([&] { return (next = CurrentEpoch(nss)) != holding; }) ||
          !bench::WaitFor([&] { return CurrentEpoch(nss) != next; })) {
        throw std::runtime_error("no pass listed the rename");
      }
    }
    const Clock::time_point signalled = Clock::now();
    daemon.Signal(SIGTERM);
    if (!bench::WaitFor([&] { return stopping.load(); })) throw std::runtime_error("no stop flag");
    quvexd.Stop();
    const int status = daemon.Wait();
    stop.seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("the daemon did not exit with status 0");
    }
  }  // the daemon's lines all read
  if (std::rename((nss.Backing() + "/u/d1").c_str(), (nss.Backing() + "/u/d").c_str()) != 0) {
    throw std::runtime_error("cannot rename u/d1 back behind the volume");
  }
  const std::string stale_prefix = nss.Volume() + "/u/d/";
  const std::string moved_prefix = nss.Volume() + "/u/d1/";
  std::map<std::string, int> times_named;
  for (const std::string& path : named) ++times_named[path];
  int named_moved = 0;
  for (const auto& [path, times] : times_named) {
    if (times > 1) ++stop.named_twice;
    if (path.compare(0, moved_prefix.size(), moved_prefix) == 0) ++named_moved;
  }
  stop.named = static_cast<int>(named.size());
  for (const std::string& path : named) {
    if (path.compare(0, stale_prefix.size(), stale_prefix) == 0) ++stop.stale;
    if (clean.count(path) != 0) ++stop.clean_named;
  }
  stop.taken_gone = static_cast<int>(gone.size());
  for (const std::string& path : gone) {
    if (path.compare(0, stale_prefix.size(), stale_prefix) == 0) ++stop.gone_stale;
  }
  stop.unnamed = count - named_moved;
  return stop;
}

// Takes --renamed-only out of the arguments: whether it was there.
bool TakeRenamedOnly(int* argc, char** argv) {
  int kept = 1;
  bool found = false;
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], "--renamed-only") == 0) {
      found = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return found;
}

// Rounds that alternate a stop after the rename was listed with one that
// comes before any pass has listed it.
void RenamedAtStop(const bench::NssProcess& nss, int count, int rounds) {
  const std::vector<std::string> events = MakeRenamedEvents(nss, count);
  Rounds seconds[2], named[2], twice[2], stale[2], clean[2], gone[2], gone_stale[2], unnamed[2];
  const char* const kinds[2] = {"rename listed", "rename not yet listed"};
  for (int round = 0; round < rounds; ++round) {
    for (const int kind : {0, 1}) {
      const RenamedStop stop = StopAfterRename(nss, events, count, kind == 0);
      seconds[kind].Add(stop.seconds);
      named[kind].Add(stop.named);
      twice[kind].Add(stop.named_twice);
      stale[kind].Add(stop.stale);
      clean[kind].Add(stop.clean_named);
      gone[kind].Add(stop.taken_gone);
      gone_stale[kind].Add(stop.gone_stale);
      unnamed[kind].Add(stop.unnamed);
      std::printf("round %d, %s: %.2f s, %d named (%d twice, %d at u/d/, %d clean), %d taken for gone "
                  "(%d at u/d/), %d of u/d1 named nowhere\n",
                  round + 1, kinds[kind], stop.seconds, stop.named, stop.named_twice, stop.stale,
                  stop.clean_named, stop.taken_gone, stop.gone_stale, stop.unnamed);
      std::fflush(stdout);
    }
  }
  std::printf("\n== stop after mv u/d u/d1 with %d files of u/d queued: medians of %d interleaved rounds "
              "(lowest-highest)\n",
              count, rounds);
  for (const int kind : {0, 1}) {
    std::printf("%-22s SIGTERM to exit %s s  named %s  named twice %s  at u/d/ %s  clean named %s  taken for "
                "gone %s (at u/d/ %s)  named nowhere at u/d1/ %s\n",
                kinds[kind], seconds[kind].Text("%.2f").c_str(), named[kind].Text("%.0f").c_str(),
                twice[kind].Text("%.0f").c_str(), stale[kind].Text("%.0f").c_str(),
                clean[kind].Text("%.0f").c_str(), gone[kind].Text("%.0f").c_str(),
                gone_stale[kind].Text("%.0f").c_str(), unnamed[kind].Text("%.0f").c_str());
  }
}

}  // namespace
}  // namespace quvex

int main(int argc, char** argv) {
  using namespace quvex;
  const bool renamed_only = TakeRenamedOnly(&argc, argv);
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
    RenamedAtStop(nss, std::min(files, 20000), rounds);
    if (renamed_only) return 0;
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
