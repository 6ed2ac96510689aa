// The time quvex-nss takes to stop, from SIGTERM to its exit, with many files
// queued: each is named in the log at the stop, and the stop asks the volume
// about the files while its time for that lasts (CheckQueue::
// kExistenceCheckTime, StopNaming): whether each queued file still exists,
// with one read of each directory, and which files each name the stop lists
// can denote. So the figures show what the volume's latency and the number
// of files cost a stop.
//
// Every round starts a daemon whose one check worker is held by a scanner
// that never answers, queues the files behind it (their events injected into
// the stand-in NSS), and stops the daemon; the held scan is ended once the
// daemon has set its stop flag. Five kinds of round alternate: no file
// queued (what a stop costs anyway); the files queued, 1,000 to a directory,
// on a fast volume and on a slow one (the stand-in's lstat delay, every
// lstat of a volume entry waiting that long first); churn, the files queued
// in five directories and nine in ten of them deleted before the signal, on
// the slow volume, which also reports how many deleted files the stop names
// as dropped; and names with a backslash, "\fl\x\fNNNNNN" for files named
// "x\fNNNNNN" in the directory fl, too large for the search of a name's
// readings to read it, listed on the slow volume and the signal sent once
// 500 are queued, so that the stop names the rest of the listing. Each is
// reported as the median of its rounds with the lowest and highest beside it
// (bench_figures.h says why).
//
// Besides, a stop after a directory of queued files was renamed, a stop and
// a reload while a listing is being looked up with the scans normal, and a
// stop as a listing of a churn of temporary files is taken up (their own
// sections below): stop_bench --renamed-only, --listing-only and
// --churn-listing-only run each alone; --daemon LABEL=PATH adds another
// build's daemon to the churn's.
//
// Usage: stop_bench [--quick] [--files N] [--lstat-delay-us N] [--rounds N]
//                   [--renamed-only | --listing-only | --churn-listing-only]
//                   [--daemon LABEL=PATH]...
//   --quick: 5,000 files and 3 rounds; defaults: 50,000 files (also the
//   churn's files and the names of the last kind; at most 20,000 for the
//   renamed directory and 4,000 for the churn's listing), 2,000 us (about
//   what an lstat of the stand-in costs under load), 5 rounds.
// Needs /dev/fuse.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench_figures.h"
#include "bench_processes.h"

namespace quvex {
namespace {

using bench::Rounds;
using Clock = std::chrono::steady_clock;

const char kDropped[] = " - not scanned: dropped from the queue at shutdown";
// The names of the last kind of round: "x\fNNNNNN" in the directory fl.
const char kBackslashDirectory[] = "fl";
// Queued before that round's signal.
const size_t kQueuedBeforeSignal = 500;
// The churn's directories.
const int kChurnDirectories = 5;

// The files of the fast and slow rounds, made once behind the volume, 1000
// to a directory; their events.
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

// The churn's files, relative to the volume, in kChurnDirectories
// directories; made anew before each churn round.
std::vector<std::string> ChurnFiles(const bench::NssProcess& nss, int count) {
  std::vector<std::string> files;
  files.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string directory = "c" + std::to_string(i % kChurnDirectories);
    ::mkdir((nss.Backing() + "/" + directory).c_str(), 0755);
    files.push_back(directory + "/t" + std::to_string(i));
  }
  return files;
}

// The names with a backslash, made once behind the volume; their events.
std::vector<std::string> MakeBackslashEvents(const bench::NssProcess& nss, int count) {
  ::mkdir((nss.Backing() + "/" + kBackslashDirectory).c_str(), 0755);
  std::vector<std::string> events;
  events.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    char leaf[32];
    std::snprintf(leaf, sizeof leaf, "x\\f%06d", i);
    const std::string relative = std::string(kBackslashDirectory) + "/" + leaf;
    std::ofstream(nss.Backing() + "/" + relative) << "clean";
    events.push_back(bench::FileEvent(relative, 5));
  }
  return events;
}

// One round: the events queued behind the held worker, then the signal.
struct Round {
  const std::vector<std::string>* events;
  size_t count;              // of `events`
  size_t queued;             // "Add to queue" lines awaited before the signal
  unsigned lstat_delay_us;
  bool slow_from_start;      // the delay set before the events, not at the signal
  std::function<void()> before_signal;
  // Full paths whose naming as dropped is counted apart.
  const std::unordered_set<std::string>* deleted;
};

struct Stop {
  double seconds;     // from SIGTERM to the exit
  int named;          // files named as dropped
  int named_deleted;  // of them, files of Round::deleted
};

// The path a line names, as the log shows it: between the " [" that begins
// its message and the "] size=" after it.
std::string NamedPath(const std::string& line) {
  const std::string::size_type end = line.find("] size=");
  const std::string::size_type begin = end == std::string::npos ? end : line.rfind(" [", end);
  return begin == std::string::npos ? std::string() : line.substr(begin + 2, end - begin - 2);
}

test_support::StandinProcess::Config HoldingScanner() {
  test_support::StandinProcess::Config scanner;
  scanner.tcp = false;
  scanner.rules = {"* delay_ms=3600000"};
  return scanner;
}

// A scanner over a UNIX-domain socket that holds every scan for an hour, and
// the agent of a daemon whose one worker waits on it.
struct HeldScanner {
  explicit HeldScanner(const bench::NssProcess& nss)
      : quvexd(HoldingScanner()),
        agent(bench::DaemonConfig(dir, nss, quvexd.UnixSpec(), "debug",
                                  "NSS/CheckPoolOptions=1-1\nDaemonCommunication/Timeout=3600\n")) {}

  test_support::StandinProcess quvexd;
  bench::TempDir dir;
  bench::AgentProcess agent;
};

Stop StopWithQueued(const bench::NssProcess& nss, const Round& round) {
  HeldScanner held(nss);
  test_support::StandinProcess& quvexd = held.quvexd;
  const bench::AgentProcess& agent = held.agent;
  std::atomic<bool> started(false), stopping(false);
  std::atomic<size_t> queued(0);
  std::atomic<int> named(0), named_deleted(0);
  double seconds = 0;
  {
    bench::DaemonProcess daemon(
        agent.Spec(), {"QX_NSS_MANAGE=" + nss.Manage()}, [&](const std::string& line, Clock::time_point) {
          if (line.find("threads in pool") != std::string::npos) started = true;
          if (line.find(" DEBUG Add to queue: [") != std::string::npos) ++queued;
          if (line.find("BlockForRestart: blocking for restart/stop") != std::string::npos) {
            stopping = true;
          }
          if (line.find(kDropped) == std::string::npos) return;
          ++named;
          if (round.deleted != nullptr && round.deleted->count(NamedPath(line)) != 0) ++named_deleted;
        });
    if (!bench::WaitFor([&] { return started.load(); })) throw std::runtime_error("no daemon start");
    // The worker takes the first file and waits on the scanner for ever. A
    // scan the scanner has not received when it goes waits for its
    // connection to time out: that is not the stop's cost.
    nss.Inject(bench::FileEvent("held", 5));
    if (!bench::WaitFor([&] { return !quvexd.Requests().empty(); })) {
      throw std::runtime_error("the held scan did not reach the scanner");
    }
    if (round.slow_from_start) nss.Control("lstat-delay\n" + std::to_string(round.lstat_delay_us));
    std::string batch;
    for (size_t i = 0; i < round.count; ++i) {
      batch += (*round.events)[i];
      if ((i + 1) % 10000 == 0 || i + 1 == round.count) {
        nss.Inject(batch);
        batch.clear();
      }
    }
    if (!bench::WaitFor([&] { return queued.load() >= round.queued + 1; }, std::chrono::minutes(15))) {
      throw std::runtime_error("the collector did not queue the events awaited");
    }
    if (round.before_signal) round.before_signal();
    nss.Control("lstat-delay\n" + std::to_string(round.lstat_delay_us));
    const Clock::time_point signalled = Clock::now();
    daemon.Signal(SIGTERM);
    if (!bench::WaitFor([&] { return stopping.load(); })) throw std::runtime_error("no stop flag");
    quvexd.Stop();
    const int status = daemon.Wait();
    seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    nss.Control("lstat-delay\n0");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("the daemon did not exit with status 0");
    }
    // Its lines are all counted once its reader has read the pipe to its end.
  }
  return Stop{seconds, named.load(), named_deleted.load()};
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
  HeldScanner held(nss);
  test_support::StandinProcess& quvexd = held.quvexd;
  const bench::AgentProcess& agent = held.agent;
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

// Takes `flag` out of the arguments: whether it was there.
bool TakeFlag(const char* flag, int* argc, char** argv) {
  int kept = 1;
  bool found = false;
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) {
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

// --- a stop as a listing of a churn is taken up ------------------------------
//
// Four writers make and delete temporary files in tmp through the mount, as
// a busy file server's users do, while a daemon with a working scanner
// follows the volume, whose every lstat waits (the lstat delay). The daemon's
// next change of epoch is held (the stand-in stalls it) while `files` more
// such files, changed and deleted, are recorded in the epoch it closes;
// the SIGTERM comes right as it is let go, so that the daemon is taking up a
// listing of twice as many events and more, mostly deletions of names it
// follows, when the stop comes. Reported: the time from the signal to the
// exit, medians of the rounds. `--daemon LABEL=PATH` (again for more) adds
// another build's quvex-nss, each round running every daemon in turn (the
// build before, as the reference). Alone with --churn-listing-only.

namespace quvex {
namespace {

// The churn's directory.
const char kChurnListingDirectory[] = "tmp";

// Four threads that make and delete files in the churn's directory through
// the mount until the object goes: each file written, closed and removed.
class ChurnWriters {
 public:
  explicit ChurnWriters(const bench::NssProcess& nss) {
    for (int writer = 0; writer < 4; ++writer) {
      m_threads.emplace_back([this, &nss, writer] {
        const std::string stem = nss.Volume() + "/" + kChurnListingDirectory + "/w" + std::to_string(writer) + "-";
        for (uint64_t n = 0; !m_stop.load(); ++n) {
          const std::string path = stem + std::to_string(n);
          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) continue;
          if (::write(fd, "clean", 5) != 5) {
            // Made all the same: its close is an event.
          }
          ::close(fd);
          ::unlink(path.c_str());
          ++m_made;
        }
      });
    }
  }
  ~ChurnWriters() {
    m_stop = true;
    for (std::thread& thread : m_threads) thread.join();
  }
  uint64_t Made() const { return m_made.load(); }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_made{0};
  std::vector<std::thread> m_threads;
};

// One daemon (`program`) under the churn, stopped as the listing of `batch`
// (the events of files changed and deleted) is taken up: the seconds from
// the signal to its exit.
double StopAsChurnListed(const bench::NssProcess& nss, const std::string& program, const std::string& batch,
                         unsigned lstat_delay_us) {
  test_support::StandinProcess quvexd;
  bench::TempDir dir;
  bench::AgentProcess agent(bench::DaemonConfig(dir, nss, quvexd.UnixSpec(), "debug"));
  std::atomic<bool> started(false), stopping(false);
  double seconds = 0;
  {
    bench::DaemonProcess daemon(
        agent.Spec(), {"QX_NSS_MANAGE=" + nss.Manage()},
        [&](const std::string& line, Clock::time_point) {
          if (line.find("threads in pool") != std::string::npos) started = true;
          if (line.find("BlockForRestart: blocking for restart/stop") != std::string::npos) stopping = true;
        },
        program);
    if (!bench::WaitFor([&] { return started.load(); })) throw std::runtime_error("no daemon start");
    nss.Control("lstat-delay\n" + std::to_string(lstat_delay_us));
    ChurnWriters writers(nss);
    // The daemon at work on the churn for a while before its epoch is held.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (writers.Made() == 0) throw std::runtime_error("the writers made no file");
    nss.Control("stall\nVOL1:changeEventEpoch\n1");
    nss.Control("wait-stalled\n1");
    nss.Inject(batch);
    nss.Control("release");
    const Clock::time_point signalled = Clock::now();
    daemon.Signal(SIGTERM);
    if (!bench::WaitFor([&] { return stopping.load(); })) throw std::runtime_error("no stop flag");
    const int status = daemon.Wait();
    seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    nss.Control("lstat-delay\n0");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("the daemon did not exit with status 0");
    }
  }
  return seconds;
}

// Takes the options of this scene out of the arguments: whether it runs
// alone, and the other builds' daemons ("LABEL=PATH").
bool TakeChurnListingOptions(int* argc, char** argv, std::vector<std::pair<std::string, std::string>>* daemons) {
  int kept = 1;
  bool alone = false;
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], "--churn-listing-only") == 0) {
      alone = true;
    } else if (std::strcmp(argv[i], "--daemon") == 0 && i + 1 < *argc) {
      const std::string daemon = argv[++i];
      const std::string::size_type equals = daemon.find('=');
      if (equals == std::string::npos) throw std::runtime_error("--daemon wants LABEL=PATH");
      daemons->emplace_back(daemon.substr(0, equals), daemon.substr(equals + 1));
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return alone;
}

void ChurnListingAtStop(const bench::NssProcess& nss, int files, int rounds, unsigned lstat_delay_us,
                        std::vector<std::pair<std::string, std::string>> daemons) {
  ::mkdir((nss.Backing() + "/" + kChurnListingDirectory).c_str(), 0755);
  daemons.insert(daemons.begin(), {"this build", bench::BuildProgram("nss/daemon/quvex-nss")});
  std::string batch;
  for (int i = 0; i < files; ++i) {
    const std::string name = "\\" + std::string(kChurnListingDirectory) + "\\c" + std::to_string(i);
    batch += "<file><name>" + name + "</name><action>1</action><size>5</size></file>";
    batch += "<file><name>" + name + "</name><action>2</action></file>";
  }
  std::vector<Rounds> seconds(daemons.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t turn = 0; turn < daemons.size(); ++turn) {
      // Each round starts with another daemon: none always runs first.
      const size_t at = (turn + static_cast<size_t>(round)) % daemons.size();
      seconds[at].Add(StopAsChurnListed(nss, daemons[at].second, batch, lstat_delay_us));
      std::printf("round %d, %s: %.2f s\n", round + 1, daemons[at].first.c_str(), seconds[at].Last());
      std::fflush(stdout);
    }
  }
  std::printf("\n== stop as a listing of %d files changed and deleted is taken up, 4 writers churning in %s, "
              "lstat delay %u us: SIGTERM to exit, medians of %d interleaved rounds (lowest-highest)\n",
              files, kChurnListingDirectory, lstat_delay_us, rounds);
  for (size_t at = 0; at < daemons.size(); ++at) {
    std::printf("%-24s %s s\n", daemons[at].first.c_str(), seconds[at].Text("%.2f").c_str());
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace quvex

// --- a stop and a reload while a listing is being looked up ---------------
//
// 20,000 files in one directory, u/d, listed in one listing with the
// deletion of every 100th (gone before the listing) after them, and the
// scans normal: a scanner that answers in a few ms, the pool 2-8. While the
// collector looks that listing up, once 3,000 files are scanned, u/d is
// renamed through the mount (mv u/d u/d1) and a signal follows: early, 0.3
// to 1.5 s after the mv, the listing still being looked up; or late, 5.5 s
// after it, as the listing ends or the pass after it follows the renamed
// files up, as fast as the machine goes. Each in both forms of the event
// names (the stand-in's event-names: backslash and slash). A reload without
// the mv, the signal as early, is the reference for the time a reload holds
// the scans. Reported, for a stop: the time from SIGTERM to the exit; for a
// reload: the time the scans are held (from SIGHUP to the banner after which
// the workers go on), whether it completes within 20 s (if not, a SIGTERM
// comes then, as from an administrator who sees no scan), and the time a
// SIGTERM takes to end the daemon once every file still there is scanned (or
// after that SIGTERM). And for both, of the files of u/d: the lines that name
// a file as not scanned, the files named twice, the lines at u/d/ where the
// files no longer are, the lines naming deleted files, the ERROR lines at
// u/d/ of files that are at u/d1/, the files scanned twice, and the files
// neither scanned nor named (nor in an ERROR line). --listing-only runs this
// alone.

namespace quvex {
namespace {

const int kListingFiles = 20000;
// Every kListingDeletedEvery-th file of u/d is deleted before the listing.
const int kListingDeletedEvery = 100;
const int kListingKept = kListingFiles - kListingFiles / kListingDeletedEvery;
// The files scanned when the mv comes.
const int kScannedBeforeMv = 3000;
// How long a reload may hold the scans before the SIGTERM.
const std::chrono::seconds kReloadLimit{20};

enum class ListingSignal { kStopEarly, kStopLate, kReloadEarly, kReloadLate, kReloadWithoutMv };

const char* ListingSignalName(ListingSignal signal) {
  switch (signal) {
    case ListingSignal::kStopEarly: return "stop, early";
    case ListingSignal::kStopLate: return "stop, late";
    case ListingSignal::kReloadEarly: return "reload, early";
    case ListingSignal::kReloadLate: return "reload, late";
    case ListingSignal::kReloadWithoutMv: return "reload, no mv";
  }
  return "";
}

bool IsReload(ListingSignal signal) {
  return signal != ListingSignal::kStopEarly && signal != ListingSignal::kStopLate;
}

bool IsLate(ListingSignal signal) {
  return signal == ListingSignal::kStopLate || signal == ListingSignal::kReloadLate;
}

struct ListingRun {
  double seconds = 0;     // stop: SIGTERM to the exit; reload: SIGHUP to its banner, or to the SIGTERM
  bool completed = true;  // reload: its banner came within kReloadLimit
  double stop_after = 0;  // reload: the SIGTERM after it, to the exit
  int named = 0;          // lines naming a file of u/d as not scanned
  int named_twice = 0;    // files so named more than once
  int stale = 0;          // of those lines, at u/d/ (with the mv)
  int deleted_named = 0;  // of those lines, deleted files
  int moved_errors = 0;   // ERROR lines at u/d/ of files at u/d1/
  int scanned_twice = 0;  // files scanned more than once
  int lost = 0;           // files neither scanned, nor named, nor in an ERROR line
};

std::string ListingLeaf(int index) {
  char leaf[32];
  std::snprintf(leaf, sizeof leaf, "f%06d.txt", index);
  return leaf;
}

bool ListingDeleted(int index) { return index % kListingDeletedEvery == 0; }

// The files of u/d that are not deleted, made behind the volume.
void MakeListingFiles(const bench::NssProcess& nss) {
  ::mkdir((nss.Backing() + "/u").c_str(), 0755);
  ::mkdir((nss.Backing() + "/u/d").c_str(), 0755);
  for (int i = 0; i < kListingFiles; ++i) {
    if (!ListingDeleted(i)) std::ofstream(nss.Backing() + "/u/d/" + ListingLeaf(i)) << "clean";
  }
}

// The listing's events, names in the form `slash` or not: every file's
// change, then the deletion of every kListingDeletedEvery-th, in batches.
std::vector<std::string> ListingEvents(bool slash) {
  const auto name = [slash](int i) {
    return slash ? "/u/d/" + ListingLeaf(i) : "\\u\\d\\" + ListingLeaf(i);
  };
  std::vector<std::string> batches(1);
  for (int i = 0; i < kListingFiles; ++i) {
    if (batches.back().size() > (1u << 20)) batches.emplace_back();
    batches.back() += "<file><name>" + name(i) + "</name><action>1</action><size>5</size></file>";
  }
  for (int i = 0; i < kListingFiles; i += kListingDeletedEvery) {
    batches.back() += "<file><name>" + name(i) + "</name><action>2</action></file>";
  }
  return batches;
}

// The index of the file of u/d that a line names in either form of its path
// (`*renamed`: at u/d1), or -1.
int ListingIndex(const std::string& line, bool* renamed) {
  for (const char* directory : {"/u/d/f", "/u/d1/f", "\\u\\d\\f", "\\u\\d1\\f"}) {
    const std::string::size_type at = line.find(directory);
    if (at == std::string::npos) continue;
    const std::string::size_type digits = at + std::strlen(directory);
    if (line.size() < digits + 6) continue;
    *renamed = std::strchr(directory, '1') != nullptr;
    const int index = std::atoi(line.substr(digits, 6).c_str());
    return index < kListingFiles ? index : -1;
  }
  return -1;
}

bool EndsWith(const std::string& line, const std::string& end) {
  return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
}

// What the lines about the files of u/d say.
void CountListingLines(const std::vector<std::string>& lines, bool renaming, ListingRun* run) {
  std::vector<int> scans(kListingFiles), named(kListingFiles), errors(kListingFiles);
  for (const std::string& line : lines) {
    bool renamed = false;
    const int index = ListingIndex(line, &renamed);
    if (index < 0) continue;
    if (EndsWith(line, " - ok")) {
      ++scans[index];
    } else if (line.find(" ERROR ") != std::string::npos) {
      ++errors[index];
      if (renaming && !renamed && !ListingDeleted(index)) ++run->moved_errors;
    } else if (line.find(" - not scanned") != std::string::npos ||
               line.find(" - not finished") != std::string::npos) {
      ++named[index];
      ++run->named;
      if (renaming && !renamed) ++run->stale;
      if (ListingDeleted(index)) ++run->deleted_named;
    }
  }
  for (int i = 0; i < kListingFiles; ++i) {
    if (named[i] > 1) ++run->named_twice;
    if (scans[i] > 1) ++run->scanned_twice;
    if (!ListingDeleted(i) && scans[i] == 0 && named[i] == 0 && errors[i] == 0) ++run->lost;
  }
}

ListingRun RunListing(ListingSignal signal, bool slash, double early_delay) {
  // A volume of its own: a directory renamed behind a mounted volume leaves
  // the mount's nodes stale.
  const bench::NssProcess nss;
  MakeListingFiles(nss);
  nss.Control(std::string("event-names\n") + (slash ? "slash" : "backslash"));
  test_support::StandinProcess::Config scanner_config;
  scanner_config.tcp = false;
  scanner_config.rules = {"* delay_ms=3"};
  test_support::StandinProcess quvexd(scanner_config);
  bench::TempDir dir;
  const bench::AgentProcess agent(bench::DaemonConfig(
      dir, nss, quvexd.UnixSpec(), "info", "NSS/CheckPoolOptions=2-8\nGeneral/MaxTimeoutForThreadActivity=15\n"));
  std::atomic<int> banners(0), scanned(0);
  std::mutex mutex;
  std::vector<std::string> lines;  // under mutex: those about the files of u/d
  // Under mutex: the files scanned or failed, and how many of them are there.
  std::vector<bool> done_with(kListingFiles);
  int kept_done = 0;
  ListingRun run;
  const bool renaming = signal != ListingSignal::kReloadWithoutMv;
  {
    bench::DaemonProcess daemon(
        agent.Spec(), {"QX_NSS_MANAGE=" + nss.Manage()}, [&](const std::string& line, Clock::time_point) {
          if (line.find("threads in pool") != std::string::npos) ++banners;
          bool renamed = false;
          const int index = ListingIndex(line, &renamed);
          if (index < 0) return;
          const bool ok = EndsWith(line, " - ok");
          if (ok) ++scanned;
          std::lock_guard<std::mutex> lock(mutex);
          lines.push_back(line);
          if ((ok || line.find(" ERROR ") != std::string::npos) && !done_with[index]) {
            done_with[index] = true;
            if (!ListingDeleted(index)) ++kept_done;
          }
        });
    if (!bench::WaitFor([&] { return banners.load() == 1; })) throw std::runtime_error("no daemon start");
    for (const std::string& batch : ListingEvents(slash)) nss.Inject(batch);
    if (!bench::WaitFor([&] { return scanned.load() >= kScannedBeforeMv; }, std::chrono::minutes(5))) {
      throw std::runtime_error("the listing was not looked up");
    }
    if (renaming && std::rename((nss.Volume() + "/u/d").c_str(), (nss.Volume() + "/u/d1").c_str()) != 0) {
      throw std::runtime_error("cannot rename u/d through the mount");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(IsLate(signal) ? 5.5 : early_delay));
    const auto stop = [&] {
      const Clock::time_point sent = Clock::now();
      daemon.Signal(SIGTERM);
      const int status = daemon.Wait();
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the daemon did not exit with status 0");
      }
      return std::chrono::duration<double>(Clock::now() - sent).count();
    };
    if (!IsReload(signal)) {
      run.seconds = stop();
    } else {
      const Clock::time_point signalled = Clock::now();
      daemon.Signal(SIGHUP);
      run.completed = bench::WaitFor([&] { return banners.load() == 2; }, kReloadLimit);
      run.seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
      if (run.completed) {
        // Every file still there scanned (or failed), or a minute without
        // one more.
        int seen = 0;
        Clock::time_point still_since = Clock::now();
        bench::WaitFor(
            [&] {
              std::lock_guard<std::mutex> lock(mutex);
              if (kept_done != seen) {
                seen = kept_done;
                still_since = Clock::now();
              }
              return kept_done == kListingKept || Clock::now() - still_since > std::chrono::minutes(1);
            },
            std::chrono::minutes(10));
      }
      run.stop_after = stop();
    }
  }  // the daemon's lines all read
  CountListingLines(lines, renaming, &run);
  return run;
}

// Rounds that alternate every kind of signal in both forms of the names.
void SignalsDuringListing(int rounds) {
  const ListingSignal kSignals[] = {ListingSignal::kStopEarly, ListingSignal::kStopLate,
                                    ListingSignal::kReloadEarly, ListingSignal::kReloadLate,
                                    ListingSignal::kReloadWithoutMv};
  struct Figures {
    Rounds seconds, stop_after, named, twice, stale, deleted, errors, scanned_twice, lost;
    int completions = 0;
  };
  std::map<std::pair<int, bool>, Figures> figures;
  for (int round = 0; round < rounds; ++round) {
    const double early = 0.3 + 0.6 * (round % 3);
    for (const bool slash : {false, true}) {
      for (const ListingSignal signal : kSignals) {
        const ListingRun run = RunListing(signal, slash, early);
        Figures& f = figures[{static_cast<int>(signal), slash}];
        f.seconds.Add(run.seconds);
        if (run.completed) ++f.completions;
        f.stop_after.Add(run.stop_after);
        f.named.Add(run.named);
        f.twice.Add(run.named_twice);
        f.stale.Add(run.stale);
        f.deleted.Add(run.deleted_named);
        f.errors.Add(run.moved_errors);
        f.scanned_twice.Add(run.scanned_twice);
        f.lost.Add(run.lost);
        std::printf("round %d, %s, %s (early at %.1f s): ", round + 1, ListingSignalName(signal),
                    slash ? "slash" : "backslash", early);
        if (IsReload(signal)) {
          std::printf("held %.2f s, %s, stop %.2f s", run.seconds, run.completed ? "completed" : "NOT completed",
                      run.stop_after);
        } else {
          std::printf("exit %.2f s", run.seconds);
        }
        std::printf(", %d named (%d twice, %d at u/d/, %d deleted), %d ERROR at u/d/ of moved files, "
                    "%d scanned twice, %d neither scanned nor named\n",
                    run.named, run.named_twice, run.stale, run.deleted_named, run.moved_errors, run.scanned_twice,
                    run.lost);
        std::fflush(stdout);
      }
    }
  }
  std::printf("\n== signal while a listing of %d files of u/d is looked up (every %dth deleted), mv u/d u/d1 "
              "after %d scans, scans of 3 ms, pool 2-8: medians of %d interleaved rounds (lowest-highest)\n",
              kListingFiles, kListingDeletedEvery, kScannedBeforeMv, rounds);
  for (const bool slash : {false, true}) {
    for (const ListingSignal signal : kSignals) {
      const Figures& f = figures[{static_cast<int>(signal), slash}];
      std::printf("%-14s %-9s ", ListingSignalName(signal), slash ? "slash" : "backslash");
      if (IsReload(signal)) {
        std::printf("scans held %s s  completed %d of %zu  stop %s s\n", f.seconds.Text("%.2f").c_str(),
                    f.completions, f.seconds.Count(), f.stop_after.Text("%.2f").c_str());
      } else {
        std::printf("SIGTERM to exit %s s\n", f.seconds.Text("%.2f").c_str());
      }
      std::printf("%25s named %s  twice %s  at u/d/ %s  deleted %s  ERROR at u/d/ %s  scanned twice %s  "
                  "neither scanned nor named %s\n",
                  "", f.named.Text("%.0f").c_str(), f.twice.Text("%.0f").c_str(), f.stale.Text("%.0f").c_str(),
                  f.deleted.Text("%.0f").c_str(), f.errors.Text("%.0f").c_str(),
                  f.scanned_twice.Text("%.0f").c_str(), f.lost.Text("%.0f").c_str());
    }
  }
}

}  // namespace
}  // namespace quvex

int main(int argc, char** argv) {
  using namespace quvex;
  std::vector<std::pair<std::string, std::string>> other_daemons;
  bool churn_listing_only = false;
  try {
    churn_listing_only = TakeChurnListingOptions(&argc, argv, &other_daemons);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stop_bench: %s\n", e.what());
    return 2;
  }
  const bool renamed_only = TakeFlag("--renamed-only", &argc, argv);
  const bool listing_only = TakeFlag("--listing-only", &argc, argv);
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
                   "usage: stop_bench [--quick] [--files N] [--lstat-delay-us N] [--rounds N]\n"
                   "                  [--renamed-only | --listing-only | --churn-listing-only] [--daemon LABEL=PATH]...\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    if (listing_only) {
      SignalsDuringListing(rounds);
      return 0;
    }
    bench::NssProcess nss;
    if (churn_listing_only) {
      ChurnListingAtStop(nss, std::min(files, 4000), rounds, lstat_delay_us, other_daemons);
      return 0;
    }
    RenamedAtStop(nss, std::min(files, 20000), rounds);
    if (renamed_only) return 0;
    ChurnListingAtStop(nss, std::min(files, 4000), rounds, lstat_delay_us, other_daemons);
    SignalsDuringListing(rounds);
    const std::vector<std::string> events = MakeEvents(nss, files);
    const std::vector<std::string> churn_files = ChurnFiles(nss, files);
    std::vector<std::string> churn_events;
    std::unordered_set<std::string> churn_deleted;
    for (size_t i = 0; i < churn_files.size(); ++i) {
      churn_events.push_back(bench::FileEvent(churn_files[i], 5));
      if (i % 10 != 0) churn_deleted.insert(nss.Volume() + "/" + churn_files[i]);
    }
    const std::vector<std::string> backslash_events = MakeBackslashEvents(nss, files);
    const auto make_churn = [&] {
      for (const std::string& file : churn_files) std::ofstream(nss.Backing() + "/" + file) << "clean";
    };
    const auto delete_churn = [&] {
      for (size_t i = 0; i < churn_files.size(); ++i) {
        if (i % 10 != 0) ::unlink((nss.Backing() + "/" + churn_files[i]).c_str());
      }
    };
    const size_t count = events.size();
    Rounds empty, fast, slow, churn, churn_named, backslash;
    for (int round = 0; round < rounds; ++round) {
      empty.Add(StopWithQueued(nss, Round{&events, 0, 0, 0, false, nullptr, nullptr}).seconds);
      for (const auto& [kind, delay] : {std::make_pair(&fast, 0u), std::make_pair(&slow, lstat_delay_us)}) {
        const Stop stop = StopWithQueued(nss, Round{&events, count, count, delay, false, nullptr, nullptr});
        if (stop.named != files) {
          throw std::runtime_error("named " + std::to_string(stop.named) + " of " +
                                   std::to_string(files) + " files");
        }
        kind->Add(stop.seconds);
      }
      make_churn();
      const Stop churned = StopWithQueued(
          nss, Round{&churn_events, count, count, lstat_delay_us, false, delete_churn, &churn_deleted});
      const int kept = static_cast<int>(count - churn_deleted.size());
      if (churned.named - churned.named_deleted != kept) {
        throw std::runtime_error("named " + std::to_string(churned.named - churned.named_deleted) +
                                 " of the " + std::to_string(kept) + " churned files kept");
      }
      churn.Add(churned.seconds);
      churn_named.Add(churned.named_deleted);
      const Stop listed = StopWithQueued(
          nss, Round{&backslash_events, count, kQueuedBeforeSignal, lstat_delay_us, true, nullptr, nullptr});
      if (listed.named != files) {
        throw std::runtime_error("named " + std::to_string(listed.named) + " of " + std::to_string(files) +
                                 " names with a backslash");
      }
      backslash.Add(listed.seconds);
      std::printf("round %d: empty %.2f s, fast %.2f s, slow %.2f s, churn %.2f s (%d deleted named), "
                  "backslash %.2f s\n",
                  round + 1, empty.Last(), fast.Last(), slow.Last(), churn.Last(), churned.named_deleted,
                  backslash.Last());
      std::fflush(stdout);
    }
    std::printf("\n== stop: SIGTERM to exit, medians of %d interleaved rounds (lowest-highest)\n", rounds);
    std::printf("no file queued                          %s s\n", empty.Text("%.2f").c_str());
    std::printf("%d files queued                      %s s\n", files, fast.Text("%.2f").c_str());
    std::printf("%d files queued, lstat delay %u us  %s s\n", files, lstat_delay_us,
                slow.Text("%.2f").c_str());
    std::printf("churn: %d files queued in %d directories, %zu deleted before the signal, "
                "lstat delay %u us\n",
                files, kChurnDirectories, churn_deleted.size(), lstat_delay_us);
    std::printf("  time to exit                          %s s\n", churn.Text("%.2f").c_str());
    std::printf("  deleted files named as dropped        %s\n", churn_named.Text("%.0f").c_str());
    std::printf("%d names \"\\%s\\x\\fNNNNNN\" listed, the signal after %zu queued, "
                "lstat delay %u us\n",
                files, kBackslashDirectory, kQueuedBeforeSignal, lstat_delay_us);
    std::printf("  time to exit                          %s s\n", backslash.Text("%.2f").c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stop_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
