// The daemon's throughput, printed side by side in one run. Every comparison
// is made in rounds that alternate the two sides (the reference first, then
// the daemon's path), and reported as the median of the per-round figures
// with the lowest and highest round in brackets (bench_figures.h says why).
//
//  1. worker path: files queued in advance, 1, 4 and 16 check workers
//     (ThreadsPool, in-process) scanning them through the stand-in quvexd over
//     UNIX, against a raw client scanning the same files with as many threads:
//     once with an instant scanner (what a fast scanner, cached verdicts or
//     name-only scans, sees of the daemon's overhead), once with a scanner that
//     spends a set CPU time per file (--scan-us, 400 by default: about what a
//     real engine spends on a 1 KiB file). At 1 worker: the client's CPU time
//     and system calls per scan, daemon path and raw client;
//  2. collector path: events per second from the stand-in NSS volume into the
//     check queue (VfsCollectService), against a raw loop making the same
//     management-file requests with plain system calls; then 10,000 events
//     below a directory that their listing renames there and back 10,000
//     times after them (20,000 renames), against the same events listed
//     without the renames (three rounds); then one pass of a volume's
//     files whose listing holds 20,000 directory renames after its 10,000
//     files, in three shapes, against the same pass without them: its
//     renames, its changes' checks and its follow-up, each timed apart;
//  3. end to end: small files written onto the stand-in volume until
//     quvex-nss (a process) has scanned them all, against the same writer
//     alone on an unwatched volume of the same mount: files per second, and the
//     latency from the end of each write to its verdict line (p50, p99);
//  4. a flood of 10,000 events held in the queue by a quvexd that does not
//     answer: the daemon's resident memory per queued request;
//  5. the same file set through Debian's clamd with a one-signature database
//     and clamdscan --multiscan --fdpass, as a reference (skipped when clamd is
//     not installed: scripts/install-bench-reference.sh);
//  6. a directory of 20,000 followed files renamed to a fresh name 20 times,
//     once a second through the mount, while its files are scanned (4 check
//     workers, the scanner spending --scan-us on each), against the same
//     files and passes without the renames: modifier lookups, scans, ERROR
//     lines, and the collector's time for a pass that lists a rename against
//     one that lists nothing;
//  7. the answer's check: one check worker scanning files three directories
//     below a volume's by name, which checks after each answer that the name
//     led to the file held since its open (NameLedToFile), once with an
//     instant scanner and once with one spending --scan-us: the check's own
//     cost per scan (the daemon's open with and without it), beside one look
//     at a directory by its path, the kind of call the check is mostly made
//     of; the raw client after that open without and with the check; and the
//     worker path with the check against the worker path less the check's
//     cost, with the time that the target (1.03) leaves the check.
//
// Usage: daemon_bench [--quick] [--only N] [--scan-us MICROSECONDS]
//   --quick: a tenth of the files and the fewest rounds; --only N: part N
//   alone; --scan-us: the CPU time the stand-in spends per file in the second
//   half of part 1.
// QX_CHECK_PERIOD, when set, is the collector period of part 3's daemon.
// Needs /dev/fuse for parts 2 to 4, and seccomp user notification (Linux 5.5)
// for the system call count.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/qx_log.h"
#include "bench_figures.h"
#include "bench_processes.h"
#include "syscall_counter.h"
#include "framework/pool_params.h"
#include "ipc/protocols/balanced_connections.h"
#include "ipc/protocols/scan_proto.h"
#include "ipc/sessions/qx_client_session.h"
#include "ipc/sessions/qx_pool_persistent_client.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/collect_service_thread.h"
#include "nss/daemon/conf_without_cure.h"
#include "nss/daemon/file_events.h"
#include "nss/daemon/nss_collector.h"
#include "nss/daemon/nss_volume.h"
#include "nss/daemon/qx_stat.h"
#include "nss/daemon/threads_pool.h"
#include "nss/daemon/volume_files.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/name_way.h"
#include "nss/policy/quarantine_files.h"
#include "nss/policy/request_origin.h"
#include "nss/policy/scanned_file.h"
#include "nss/policy/vfs_exchange.h"

// The modifier lookups the stand-in NSS has answered (part 6), for part 2.
int TakeLookups(const quvex::bench::NssProcess& nss);

namespace {

using namespace quvex;
using Clock = std::chrono::steady_clock;
using bench::Rounds;
using bench::TempDir;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int g_scale = 1;           // 10 with --quick
int g_worker_rounds = 7;   // 5 with --quick: the short, noisiest runs get more rounds
const int kRounds = 5;     // the other parts'
int g_only = 0;            // the one part to run, 0 for all
int g_scan_us = 400;       // --scan-us

// The collector period quvex-nss uses when QX_CHECK_PERIOD is unset.
constexpr int kDaemonDefaultPeriod = 1;

// --- results -------------------------------------------------------------------

std::vector<std::string> g_summary;

void Summary(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Summary(const char* format, ...) {
  char line[768];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_summary.push_back(line);
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// What the reference compares with.
struct Results {
  double worker16_scanning = 0;  // files/s, 16 workers, scanner spending --scan-us
  double end_to_end = 0;         // files/s
};

// --- a file set ------------------------------------------------------------------

// `count` files of 1 KiB in `dir`, 1000 per subdirectory, starting with
// `marker` and clean; their paths.
std::vector<std::string> MakeFiles(const std::string& dir, int count, const std::string& marker = "") {
  std::vector<std::string> paths;
  std::string contents(1024, 'q');
  contents.replace(0, marker.size(), marker);
  ::mkdir(dir.c_str(), 0755);
  for (int i = 0; i < count; ++i) {
    const std::string sub = dir + "/d" + std::to_string(i / 1000);
    if (i % 1000 == 0) ::mkdir(sub.c_str(), 0755);
    paths.push_back(sub + "/f" + std::to_string(i));
    std::ofstream(paths.back(), std::ios::binary) << contents;
  }
  return paths;
}

std::vector<std::string> Head(const std::vector<std::string>& files, size_t count) {
  return std::vector<std::string>(files.begin(), files.begin() + std::min(count, files.size()));
}

// --- 1. worker path -----------------------------------------------------------------

// The clean-file lines the pool logs, counted where the log hands them to
// syslog. Only the line that completes a run wakes the waiting thread: a wake-up
// per line would put a benchmark thread on a processor once per scan, next to
// the workers it measures.
std::atomic<int> g_clean_lines(0);
std::atomic<int> g_clean_target(0);
std::mutex g_clean_mutex;
std::condition_variable g_clean_cond;

void CountCleanLines(int, const char* line) {
  const size_t length = std::strlen(line);
  if (length > 5 && std::strcmp(line + length - 5, " - ok") == 0 &&
      ++g_clean_lines == g_clean_target.load()) {
    // Under the mutex, so the waiter is either before its check (and sees the
    // count) or already waiting (and gets the notification).
    std::lock_guard<std::mutex> lock(g_clean_mutex);
    g_clean_cond.notify_all();
  }
}

// The pool's clean lines go to CountCleanLines while it lives.
class CleanLineCounting {
 public:
  CleanLineCounting() : m_previous(base::SetSyslogSink(&CountCleanLines)) {
    base::Log.SetLevel(base::kLogInfo);
  }
  ~CleanLineCounting() {
    base::Log.SetLevel(base::kLogError);
    base::SetSyslogSink(m_previous);
  }

 private:
  base::SyslogSink m_previous;
};

double PoolRate(const nss::check_queue_t& queue, const std::vector<std::string>& files) {
  const int expected = static_cast<int>(files.size());
  g_clean_lines = 0;
  g_clean_target = expected;
  const auto start = Clock::now();
  for (const std::string& path : files) {
    queue->Push(nss::request_t(new nss::CheckRequest(path, 1024, ""), nss::CheckRequest::deleter()));
  }
  std::unique_lock<std::mutex> lock(g_clean_mutex);
  if (!g_clean_cond.wait_for(lock, std::chrono::minutes(2),
                             [&] { return g_clean_lines.load() >= expected; })) {
    throw std::runtime_error("the pool did not scan every file");
  }
  return expected / Seconds(Clock::now() - start);
}

// `open_first`: each file opened as the daemon opens it before its scan.
double RawRate(const std::string& socket, uint32_t flags, int threads,
               const std::vector<std::string>& files, bool open_first = false) {
  std::atomic<size_t> next(0);
  std::atomic<bool> failed(false);
  std::vector<std::unique_ptr<bench::RawScanner>> clients;
  for (int t = 0; t < threads; ++t) clients.emplace_back(new bench::RawScanner(socket, flags));
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t i; (i = next++) < files.size();) {
        if (!(open_first ? clients[t]->ScanOpened(files[i]) : clients[t]->Scan(files[i]))) failed = true;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (failed) throw std::runtime_error("the raw client got an unexpected reply");
  return files.size() / Seconds(Clock::now() - start);
}

// The same scans through ScanProto and a balanced set of their own, from
// plain threads: what the IPC layers cost without the pool around them.
class SetScanner {
 public:
  explicit SetScanner(const nss::ConfHolder& conf) : m_set("quvexd"), m_without_cure(&conf) {
    m_set.Init(conf.m_daemon_address, ipc::ConnSettings(2, 0, 120, false));
  }

  double Rate(int threads, const std::vector<std::string>& files) {
    const base::QxTimeout timeout(20, base::QxTimeout::Seconds);
    std::atomic<size_t> next(0);
    std::atomic<bool> failed(false);
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < files.size();) {
          ipc::ScanProto scan(&m_without_cure, 30);
          scan.SetFilename(files[i].c_str());
          m_set.Send(scan, timeout);
          if (!scan.IsClean()) failed = true;
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    if (failed) throw std::runtime_error("a scan through the set was not clean");
    return files.size() / Seconds(Clock::now() - start);
  }

 private:
  ipc::BalancedConnections m_set;
  const nss::ConfWithoutCure m_without_cure;
};

// Marks the files whose scan costs the stand-in --scan-us of CPU time.
const char kScanCostMarker[] = "QXBENCHSCANCOST";

// The stand-in scanner (instant, but spending --scan-us on marked files), the
// agent the pool's statistics go to, and the files. Connect opens the session
// to the agent; it is apart so that the system call count can start its filter
// between the child programs (unfiltered) and the first thread it counts.
class WorkerScene {
 public:
  WorkerScene(int instant_files, int scanning_files)
      : m_quvexd(Scanner()), m_agent(""),
        m_instant(MakeFiles(m_dir / "instant", instant_files)),
        m_scanning(MakeFiles(m_dir / "scanning", scanning_files, kScanCostMarker)) {
    m_conf.m_daemon_address = {m_quvexd.UnixSpec()};
  }

  void Connect() {
    m_session.reset(new ipc::QxClientSession(std::make_shared<ipc::QxPersistentClientPoolManager>(
        patterns::QxSingleton<ipc::QxIpcFactory>::Instance())));
    m_session->Open(m_agent.Spec(), ipc::ConnSettings(1, 0, 0, false));
    const nss::ConfWithoutCure without_cure(&m_conf);
    m_flags = ipc::ScanProto(&without_cure, 30).GetFlags();
  }
  ~WorkerScene() {
    if (m_session) m_session->Close();
  }

  // A pool of exactly `threads` workers fed by `queue`.
  boost::shared_ptr<nss::ThreadsPool> Pool(int threads, const nss::check_queue_t& queue) const {
    const nss::stat_t stat = boost::make_shared<nss::QxStat>(m_session.get(), 10, m_conf);
    auto pool = boost::make_shared<nss::ThreadsPool>(queue, stat);
    const std::string size = std::to_string(threads) + "-" + std::to_string(threads);
    pool->Initialize(m_conf, QxThreadsPool::Params(size, 30, &base::Log));
    return pool;
  }
  double Raw(int threads, const std::vector<std::string>& files, bool open_first = false) const {
    return RawRate(m_quvexd.SocketPath(), m_flags, threads, files, open_first);
  }

  const nss::ConfHolder& Conf() const { return m_conf; }
  std::string SocketPath() const { return m_quvexd.SocketPath(); }
  uint32_t Flags() const { return m_flags; }
  // The pool's files are those of the volumes below `mount_dir` as well.
  void SetVolumes(const std::string& mount_dir) {
    m_conf.m_nss_volumes_mount_dir = mount_dir;
    m_conf.m_protected_volumes = {"VOL1"};
  }
  const std::vector<std::string>& Instant() const { return m_instant; }
  const std::vector<std::string>& Scanning() const { return m_scanning; }

 private:
  static test_support::StandinProcess::Config Scanner() {
    test_support::StandinProcess::Config config;
    config.tcp = false;
    config.requestLog = false;
    config.rules = {std::string(kScanCostMarker) + " cpu_us=" + std::to_string(g_scan_us)};
    return config;
  }

  TempDir m_dir;
  test_support::StandinProcess m_quvexd;
  bench::AgentProcess m_agent;
  const std::vector<std::string> m_instant;
  const std::vector<std::string> m_scanning;
  nss::ConfHolder m_conf;
  std::unique_ptr<ipc::QxClientSession> m_session;
  uint32_t m_flags = 0;
};

// Runs `run` (which scans `files` files) and adds its CPU time per scan, in
// microseconds, to `cpu`; returns what `run` returns. For the pool this
// includes queuing the requests, the collector's share in the daemon.
template <typename Run>
double WithCpu(Rounds& cpu, size_t files, Run run) {
  const double before = bench::ProcessCpuMicroseconds();
  const double rate = run();
  cpu.Add((bench::ProcessCpuMicroseconds() - before) / files);
  return rate;
}

// --- system calls per scan, counted in a process of its own

struct SyscallsPerScan {
  bool counted = false;
  std::string pool;  // "13.1 (11.0-15.2)": median and spread of the rounds
  std::string raw;
  std::string pool_detail;  // "recvfrom 4.00, ...": the commonest calls over all rounds
  std::string raw_detail;
};

// The calls made between two snapshots, by number.
bench::SyscallCounter::Counts CallsBetween(const bench::SyscallCounter::Counts& before,
                                           const bench::SyscallCounter::Counts& after) {
  bench::SyscallCounter::Counts made(after.size());
  for (size_t number = 0; number < after.size(); ++number) made[number] = after[number] - before[number];
  return made;
}

double Total(const bench::SyscallCounter::Counts& calls) {
  double total = 0;
  for (const uint64_t made : calls) total += static_cast<double>(made);
  return total;
}

// The commonest calls per scan, down to one per hundred scans.
std::string Commonest(const bench::SyscallCounter::Counts& calls, size_t scans) {
  std::vector<std::pair<uint64_t, size_t>> ranked;
  for (size_t number = 0; number < calls.size(); ++number) {
    if (calls[number] * 100 >= scans) ranked.emplace_back(calls[number], number);
  }
  std::sort(ranked.rbegin(), ranked.rend());
  std::string detail;
  char item[64];
  for (size_t i = 0; i < ranked.size() && i < 8; ++i) {
    std::snprintf(item, sizeof item, "%s%s %.2f", detail.empty() ? "" : ", ",
                  bench::SyscallName(ranked[i].second).c_str(), static_cast<double>(ranked[i].first) / scans);
    detail += item;
  }
  return detail;
}

// In this (forked, single-threaded) process: one worker and the raw client,
// in alternating rounds on the same files under the counter. Four lines: the
// pool's calls per scan, the raw client's, then each one's commonest calls.
std::string CountInThisProcess() {
  WorkerScene scene(1000 / g_scale, 0);
  // Static: its supervisor answers until the process ends, after this returns.
  static bench::SyscallCounter counter;
  counter.Install();
  scene.Connect();
  CleanLineCounting counting;
  const nss::check_queue_t queue = nss::CheckQueue::Create();
  auto pool = scene.Pool(1, queue);
  const std::vector<std::string>& files = scene.Instant();
  const std::vector<std::string> warm_up = Head(files, 200);
  PoolRate(queue, warm_up);
  scene.Raw(1, warm_up);
  Rounds pool_rounds, raw_rounds;
  bench::SyscallCounter::Counts pool_calls(bench::SyscallCounter::kNumbers);
  bench::SyscallCounter::Counts raw_calls(bench::SyscallCounter::kNumbers);
  for (int round = 0; round < kRounds; ++round) {
    const auto start = counter.Snapshot();
    scene.Raw(1, files);
    const auto raw_done = counter.Snapshot();
    PoolRate(queue, files);
    const auto pool_done = counter.Snapshot();
    const auto raw = CallsBetween(start, raw_done);
    const auto pooled = CallsBetween(raw_done, pool_done);
    raw_rounds.Add(Total(raw) / files.size());
    pool_rounds.Add(Total(pooled) / files.size());
    for (size_t number = 0; number < raw.size(); ++number) {
      raw_calls[number] += raw[number];
      pool_calls[number] += pooled[number];
    }
  }
  pool.reset();
  const size_t scans = files.size() * kRounds;
  return pool_rounds.Text("%.1f") + "\n" + raw_rounds.Text("%.1f") + "\n" + Commonest(pool_calls, scans) + "\n" +
         Commonest(raw_calls, scans) + "\n";
}

// The counter's filter stays for the life of a process and slows every call,
// so the count runs in a child of its own, forked while this process has one
// thread (nothing of part 1 started yet), and reports through a pipe.
SyscallsPerScan CountSyscalls() {
  const std::string text = bench::TextOfAChild(CountInThisProcess);
  SyscallsPerScan calls;
  std::istringstream lines(text);
  if (text.compare(0, 6, "error:") == 0 || !std::getline(lines, calls.pool) || !std::getline(lines, calls.raw)) {
    std::printf("system calls not counted: %s\n", text.empty() ? "the counting process failed" : text.c_str());
    return SyscallsPerScan();
  }
  std::getline(lines, calls.pool_detail);
  std::getline(lines, calls.raw_detail);
  calls.counted = true;
  return calls;
}

// --- the rounds

// Rounds of the raw client, then the pool (then, if `set` is given, the bare
// protocol with a set), on `files` with `threads` workers.
struct WorkerRounds {
  Rounds pool, raw, ratio, set, pool_cpu, raw_cpu;
  // With `set` only: the raw client opening each file first, its CPU per
  // scan, and the pool's ratio to it.
  Rounds raw_open, raw_open_cpu, ratio_open;
};

WorkerRounds RunWorkerRounds(const WorkerScene& scene, const nss::check_queue_t& queue, int threads,
                             const std::vector<std::string>& files, SetScanner* set) {
  WorkerRounds rounds;
  const std::vector<std::string> warm_up = Head(files, 200);
  scene.Raw(threads, warm_up);
  PoolRate(queue, warm_up);
  if (set != nullptr) set->Rate(threads, warm_up);
  for (int round = 0; round < g_worker_rounds; ++round) {
    const double raw = WithCpu(rounds.raw_cpu, files.size(), [&] { return scene.Raw(threads, files); });
    const double pool = WithCpu(rounds.pool_cpu, files.size(), [&] { return PoolRate(queue, files); });
    rounds.raw.Add(raw);
    rounds.pool.Add(pool);
    rounds.ratio.Add(pool / raw);
    if (set != nullptr) {
      rounds.set.Add(set->Rate(threads, files));
      const double raw_open =
          WithCpu(rounds.raw_open_cpu, files.size(), [&] { return scene.Raw(threads, files, true); });
      rounds.raw_open.Add(raw_open);
      rounds.ratio_open.Add(pool / raw_open);
    }
  }
  const std::string scanner =
      set != nullptr ? "instant scanner" : "scanner spending " + std::to_string(g_scan_us) + " us CPU per file";
  std::string raw_cpu = rounds.raw_cpu.Text("%.1f") + " us";
  if (set != nullptr) raw_cpu += ", opening each file " + rounds.raw_open_cpu.Text("%.1f") + " us";
  std::printf("  %2d workers, %s: client CPU per scan %s us (raw client %s)\n", threads, scanner.c_str(),
              rounds.pool_cpu.Text("%.1f").c_str(), raw_cpu.c_str());
  return rounds;
}

void WorkerPath(Results& results) {
  std::printf("\n== 1. worker path: queued files, check workers vs raw client (UNIX); medians of %d rounds\n",
              g_worker_rounds);
  const SyscallsPerScan syscalls = CountSyscalls();
  WorkerScene scene(5000 / g_scale, 4000 / g_scale);
  scene.Connect();
  CleanLineCounting counting;
  Rounds cpu_pool_1, cpu_raw_1, cpu_raw_open_1;
  for (const int threads : {1, 4, 16}) {
    const nss::check_queue_t queue = nss::CheckQueue::Create();
    auto pool = scene.Pool(threads, queue);
    SetScanner set(scene.Conf());
    const WorkerRounds instant = RunWorkerRounds(scene, queue, threads, scene.Instant(), &set);
    // As many files per worker as fit the machine's processors: runs about
    // as long at every count.
    const std::vector<std::string> scanning_files =
        Head(scene.Scanning(), static_cast<size_t>(std::min(threads, 8)) * 500 / g_scale);
    const WorkerRounds scanning = RunWorkerRounds(scene, queue, threads, scanning_files, nullptr);
    pool.reset();
    Summary("worker path   %2d workers: %9.0f files/s  raw client %9.0f files/s  ratio %s  (target %.2f)  "
            "instant scanner; ScanProto+set without the pool %9.0f files/s; raw client opening each file "
            "as the daemon does %9.0f files/s, ratio %s",
            threads, instant.pool.Median(), instant.raw.Median(), instant.ratio.Text("%.2f").c_str(),
            threads == 16 ? 0.60 : 0.85, instant.set.Median(), instant.raw_open.Median(),
            instant.ratio_open.Text("%.2f").c_str());
    Summary("worker path   %2d workers: %9.0f files/s  raw client %9.0f files/s  ratio %s  (target 0.95)  "
            "scanner spending %d us CPU per file",
            threads, scanning.pool.Median(), scanning.raw.Median(), scanning.ratio.Text("%.2f").c_str(),
            g_scan_us);
    if (threads == 1) {
      cpu_pool_1 = instant.pool_cpu;
      cpu_raw_1 = instant.raw_cpu;
      cpu_raw_open_1 = instant.raw_open_cpu;
    }
    if (threads == 16) results.worker16_scanning = scanning.pool.Median();
  }
  std::string counted = "not counted";
  if (syscalls.counted) {
    std::printf("  system calls per scan, 1 worker: %s\n  raw client: %s\n", syscalls.pool_detail.c_str(),
                syscalls.raw_detail.c_str());
    counted = syscalls.pool + " (raw client " + syscalls.raw + ")";
  }
  Summary("client cost    1 worker: CPU per scan %s us (raw client %s us, opening each file as the daemon does "
          "%s us)  syscalls per scan %s  (target <= 30 us, <= 6)  instant scanner",
          cpu_pool_1.Text("%.1f").c_str(), cpu_raw_1.Text("%.1f").c_str(), cpu_raw_open_1.Text("%.1f").c_str(),
          counted.c_str());
}

// --- 2. collector path -----------------------------------------------------------

// One request written at offset 0 of a management file, its reply read back.
std::string RawExchange(int fd, const std::string& request) {
  if (::pwrite(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("raw management write failed");
  }
  std::string reply;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) break;
    const char* zero = static_cast<const char*>(std::memchr(buffer, 0, static_cast<size_t>(got)));
    reply.append(buffer, zero ? static_cast<size_t>(zero - buffer) : static_cast<size_t>(got));
    if (zero) break;
    at += got;
  }
  return reply;
}

std::string EpochRequest(const std::string& operation, const std::string& epoch) {
  return "<nssRequest><fileEventList><" + operation +
         (epoch.empty() ? "" : " epochNumber=\"" + epoch + "\"") + "/></fileEventList></nssRequest>";
}

std::string NewEpoch(const std::string& reply) {
  std::smatch found;
  if (!std::regex_search(reply, found, std::regex("<newEpoch [a-zA-Z]+=\"([^\"]+)\""))) {
    throw std::runtime_error("no new epoch in " + reply);
  }
  return found[1].str();
}

// The collector's requests for one pass over `events` events, by hand: the
// epoch change, the listing, a modifier lookup per file, the removal; each
// file becomes a queued request. The lookups share one open management file,
// each written and read back at offset 0: the floor a collector can reach.
double RawCollectorRate(const bench::NssProcess& nss, const std::string& events, int count) {
  const int volume = ::open((nss.Manage() + "/Volume/VOL1/FileEvents.xml").c_str(), O_RDWR);
  std::string epoch = NewEpoch(RawExchange(volume, EpochRequest("startEventEpoch", "")));
  nss.Inject(events);
  const nss::check_queue_t queue = nss::CheckQueue::Create();
  const auto start = Clock::now();
  const std::string next = NewEpoch(RawExchange(volume, EpochRequest("changeEventEpoch", epoch)));
  const std::string listing = RawExchange(volume, EpochRequest("listFileEvents", epoch));
  static const std::regex file("<name>([^<]*)</name><action>1</action><size>([0-9]+)</size>");
  const int files_cmd = ::open((nss.Manage() + "/files.cmd").c_str(), O_RDWR);
  int handled = 0;
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), file);
       it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1].str();
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::string path = nss.Volume() + name;
    const std::string reply = RawExchange(
        files_cmd,
        "<virtualIO><datastream name=\"command\"/></virtualIO><fileRequest><fileInfo><getFileInfo>"
        "<fileName>" + path + "</fileName><typeOfInfo><idInfo/></typeOfInfo></getFileInfo>"
        "</fileInfo></fileRequest>");
    const std::string::size_type name_at = reply.find("<name>");
    const std::string modifier =
        name_at == std::string::npos ? "" : reply.substr(name_at + 6, reply.find('<', name_at + 6) - name_at - 6);
    queue->Push(nss::request_t(new nss::CheckRequest(path, std::stoull((*it)[2].str()), modifier),
                               nss::CheckRequest::deleter()));
    ++handled;
  }
  ::close(files_cmd);
  RawExchange(volume, EpochRequest("removeEventEpoch", epoch));
  const double rate = handled / Seconds(Clock::now() - start);
  epoch = next;
  RawExchange(volume, EpochRequest("removeEventEpoch", epoch));
  ::close(volume);
  if (handled != count) throw std::runtime_error("the raw loop missed events");
  return rate;
}

// One pass of the daemon's collector over `events` events, `count` of them
// files, passes following each other without a pause; `patience` bounds
// the wait for the last file.
double CollectorRate(const bench::NssProcess& nss, const nss::ConfHolder& conf, const std::string& events,
                     int count, std::chrono::seconds patience = std::chrono::seconds(120)) {
  const nss::check_queue_t queue = nss::CheckQueue::Create();
  nss::VfsCollectService service(queue);
  service.Start(&conf);
  const auto start = Clock::now();
  nss.Inject(events);
  if (!bench::WaitFor([&] { return queue->Size() >= static_cast<size_t>(count); }, patience)) {
    throw std::runtime_error("the collector did not queue every event");
  }
  return count / Seconds(Clock::now() - start);
}

// A volume's directory `\a` renamed to `\b` and back again, `times` times
// over (twice as many renames): listed after the files below it, every
// rename moves every file, and the last one leaves them where they are on
// the volume.
std::string BackAndForthRenames(int times) {
  const std::string there = "<file><name>\\a</name><directory/><action>5</action><newName>\\b</newName></file>";
  const std::string back = "<file><name>\\b</name><directory/><action>5</action><newName>\\a</newName></file>";
  std::string renames;
  renames.reserve(static_cast<size_t>(times) * (there.size() + back.size()));
  for (int i = 0; i < times; ++i) renames += there + back;
  return renames;
}

// Sets an environment variable for the life of the object, then puts back
// what was there (or nothing).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* previous = std::getenv(name);
    if (previous != nullptr) m_previous.reset(new std::string(previous));
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (m_previous) {
      ::setenv(m_name, m_previous->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  std::unique_ptr<std::string> m_previous;
};

// The files of one listing below a directory that the same listing renames
// back and forth, against the same files listed without the renames. The
// renames come after the files, so each file is mapped through all of them:
// what a user who renames a directory in a loop costs the others. Fewer
// rounds than the other figures: a collector that maps each file rename by
// rename takes a minute per round.
void RenamedTree(const bench::NssProcess& nss, const nss::ConfHolder& conf) {
  const int kRenamedRounds = 3;
  const int count = 10000 / g_scale;
  const int times = 10000 / g_scale;
  std::printf("  %d events below \\a, then \\a renamed to \\b and back %d times (%d renames) in their "
              "listing; medians of %d rounds\n",
              count, times, 2 * times, kRenamedRounds);
  std::string files;
  for (const std::string& path : MakeFiles(nss.Backing() + "/a", count)) {
    files += bench::FileEvent(path.substr(nss.Backing().size() + 1), 1024);
  }
  const std::string renamed = files + BackAndForthRenames(times);
  // The files are new: a first pass brings them into the caches, so that
  // the first round compares like with like.
  CollectorRate(nss, conf, files, count);
  Rounds plain, moved, ratio;
  for (int round = 0; round < kRenamedRounds; ++round) {
    plain.Add(CollectorRate(nss, conf, files, count));
    moved.Add(CollectorRate(nss, conf, renamed, count, std::chrono::minutes(20)));
    ratio.Add(moved.Last() / plain.Last());
    std::printf("  round %d: %.0f events/s without the renames, %.0f events/s with them\n", round + 1,
                plain.Last(), moved.Last());
    std::fflush(stdout);
  }
  Summary("collector path %d events, their top directory renamed back and forth %d times (%d renames) in "
          "the listing: %s events/s  without the renames %s events/s  ratio %s",
          count, times, 2 * times, moved.Text("%.0f").c_str(), plain.Text("%.0f").c_str(),
          ratio.Text("%.3f").c_str());
}

// The renames that one of RenamedListing's listings holds after its files.
enum class ListedRenames {
  kNone,
  // The files' top directory `\u` renamed to `\w` and back: once the first
  // rename has moved its node, a plain move each.
  kTopBackAndForth,
  // The user's directory `\u\a` renamed to `\u\b` and back: a name that may
  // denote the directory "u\a" too, so each rename leaves a node behind,
  // and each rename back merges onto it.
  kUserBackAndForth,
  // `\u\a` renamed to a fresh name each time, the last one `\u\z`, where
  // the files are when the pass runs: each rename leaves a node behind,
  // and each file is looked at where the nodes kept put it.
  kUserChain,
};

std::string DirectoryRenameEvent(const std::string& from, const std::string& to) {
  return "<file><name>" + from + "</name><directory/><action>5</action><newName>" + to + "</newName></file>";
}

std::string ListedRenameEvents(ListedRenames kind, int renames) {
  std::string events;
  for (int i = 0; i < renames; ++i) {
    switch (kind) {
      case ListedRenames::kNone:
        return events;
      case ListedRenames::kTopBackAndForth:
        events += i % 2 == 0 ? DirectoryRenameEvent("\\u", "\\w") : DirectoryRenameEvent("\\w", "\\u");
        break;
      case ListedRenames::kUserBackAndForth:
        events += i % 2 == 0 ? DirectoryRenameEvent("\\u\\a", "\\u\\b") : DirectoryRenameEvent("\\u\\b", "\\u\\a");
        break;
      case ListedRenames::kUserChain:
        events += DirectoryRenameEvent(i == 0 ? "\\u\\a" : "\\u\\b" + std::to_string(i),
                                       i + 1 == renames ? "\\u\\z" : "\\u\\b" + std::to_string(i + 1));
        break;
    }
  }
  return events;
}

struct ListedPass {
  // Milliseconds: the listing's renames and deletions (BeginListing), each
  // change's readings, lookups and requests (Check), and the follow-up.
  double listing_ms = 0;
  double checks_ms = 0;
  double follow_up_ms = 0;
  size_t handed = 0;  // requests handed to the queue
  int lookups = 0;    // modifier lookups NSS answered
  int failed = 0;     // changes whose check failed

  double Ms() const { return listing_ms + checks_ms + follow_up_ms; }
};

// One pass of a volume's files over the listing `events`, as NssVolume's
// pass handles it without the epochs' own requests (whose cost does not
// depend on the listing); its requests kept waiting (as in a queue no
// worker takes from) until it has ended.
ListedPass TimedListingPass(const bench::NssProcess& nss, const std::string& events) {
  nss::VolumeFiles volume(nss.Volume());
  std::string text = "<listFileEvents>" + events + "</listFileEvents>";
  rapidxml::xml_document<> document;
  document.parse<0>(&text[0]);
  const rapidxml::xml_node<>* list = document.first_node("listFileEvents");
  TakeLookups(nss);
  std::vector<nss::request_t> waiting;
  const nss::VolumeFiles::FileHandler handler = [&waiting](const std::string& path, uint64_t size,
                                                           const std::string& modifier,
                                                           const std::shared_ptr<nss::RequestOrigin>& origin) {
    waiting.emplace_back(new nss::CheckRequest(path, size, modifier), nss::CheckRequest::deleter());
    waiting.back()->m_origin = origin;
  };
  ListedPass pass;
  volume.BeginPass();
  auto start = Clock::now();
  volume.BeginListing(list);
  pass.listing_ms = 1000 * Seconds(Clock::now() - start);
  start = Clock::now();
  for (const rapidxml::xml_node<>* file = list->first_node("file"); file != nullptr;
       file = file->next_sibling("file")) {
    nss::FileEvent event;
    try {
      if (nss::ReadFileEvent(file, &event)) volume.Check(file, event.name, event.size, handler);
    } catch (const std::exception&) {
      ++pass.failed;
    }
  }
  volume.EndListing();
  pass.checks_ms = 1000 * Seconds(Clock::now() - start);
  start = Clock::now();
  volume.FollowUp(
      true, handler, [&pass](const std::exception&) { ++pass.failed; }, [] { return false; });
  pass.follow_up_ms = 1000 * Seconds(Clock::now() - start);
  pass.handed = waiting.size();
  pass.lookups = TakeLookups(nss);
  return pass;
}

// One pass whose listing holds 20,000 directory renames after its 10,000
// files, against the same pass without them: what a user who renames a
// directory in a loop costs a pass, from the listing to the end of the
// follow-up, in three shapes (ListedRenames), each step timed apart. A
// rename reads whether anything stands at its source (one lstat) and moves
// one node; a change is then looked at under each name the renames gave
// its file, a name with nothing at any reading costing a lookup that fails.
void RenamedListing(const bench::NssProcess& nss) {
  const int count = 10000 / g_scale;
  const int renames = 20000 / g_scale;
  std::printf("  one pass: %d events below \\u\\a, then %d directory renames in the listing, against none; "
              "medians of %d rounds\n",
              count, renames, kRounds);
  ::mkdir((nss.Backing() + "/u").c_str(), 0755);
  std::string files;
  for (const std::string& path : MakeFiles(nss.Backing() + "/u/a", count)) {
    files += bench::FileEvent(path.substr(nss.Backing().size() + 1), 1024);
  }
  const std::string user = nss.Backing() + "/u/a";
  const std::string chained = nss.Backing() + "/u/z";
  const struct {
    ListedRenames kind;
    const char* label;
  } kinds[] = {{ListedRenames::kNone, "no rename"},
               {ListedRenames::kTopBackAndForth, "\\u to \\w and back"},
               {ListedRenames::kUserBackAndForth, "\\u\\a to \\u\\b and back"},
               {ListedRenames::kUserChain, "\\u\\a to a fresh name each time"}};
  std::vector<std::string> listings;
  for (const auto& kind : kinds) listings.push_back(files + ListedRenameEvents(kind.kind, renames));
  // The files are new: a first pass brings them into the caches.
  TimedListingPass(nss, files);
  const size_t kinds_count = listings.size();
  std::vector<Rounds> ms(kinds_count), ratio(kinds_count), listing(kinds_count), checks(kinds_count),
      follow_up(kinds_count), handed(kinds_count), lookups(kinds_count), failed(kinds_count);
  for (int round = 0; round < kRounds; ++round) {
    std::printf("  round %d:", round + 1);
    for (size_t at = 0; at < listings.size(); ++at) {
      const bool chain = kinds[at].kind == ListedRenames::kUserChain;
      // Where the chain of renames put the directory: moved behind the
      // volume, which NSS records no event for.
      if (chain && std::rename(user.c_str(), chained.c_str()) != 0) throw std::runtime_error("cannot move u/a");
      const ListedPass pass = TimedListingPass(nss, listings[at]);
      if (chain && std::rename(chained.c_str(), user.c_str()) != 0) throw std::runtime_error("cannot move u/z back");
      ms[at].Add(pass.Ms());
      ratio[at].Add(pass.Ms() / ms[0].Last());
      listing[at].Add(pass.listing_ms);
      checks[at].Add(pass.checks_ms);
      follow_up[at].Add(pass.follow_up_ms);
      handed[at].Add(static_cast<double>(pass.handed));
      lookups[at].Add(pass.lookups);
      failed[at].Add(pass.failed);
      std::printf(" %s %.0f ms (%.0f + %.0f + %.0f; %zu requests, %d lookups)%s", at == 0 ? "none" : "renamed",
                  pass.Ms(), pass.listing_ms, pass.checks_ms, pass.follow_up_ms, pass.handed, pass.lookups,
                  at + 1 == listings.size() ? "\n" : ",");
    }
    std::fflush(stdout);
  }
  for (size_t at = 0; at < kinds_count; ++at) {
    const std::string renamed = at == 0 ? std::string(", no rename")
                                        : ", " + std::to_string(renames) + " renames " + kinds[at].label;
    char extra[128] = "";
    if (at > 0) {
      std::snprintf(extra, sizeof extra, "  ratio to no rename %s (%.0f us per rename)",
                    ratio[at].Text("%.2f").c_str(), 1000 * (ms[at].Median() - ms[0].Median()) / renames);
    }
    Summary("collector pass %d events%s: %s ms%s  listing %s ms  checks %s ms  follow-up %s ms  requests %s  "
            "lookups %s  failed %s",
            count, renamed.c_str(), ms[at].Text("%.0f").c_str(), extra, listing[at].Text("%.0f").c_str(),
            checks[at].Text("%.0f").c_str(), follow_up[at].Text("%.0f").c_str(), handed[at].Text("%.0f").c_str(),
            lookups[at].Text("%.0f").c_str(), failed[at].Text("%.0f").c_str());
  }
}

void CollectorPath() {
  std::printf("\n== 2. collector path: NSS file events into the check queue; medians of %d rounds\n",
              kRounds);
  bench::NssProcess nss;
  const int count = 2000 / g_scale;
  std::vector<std::string> files = MakeFiles(nss.Backing(), count);
  std::string events;
  for (const std::string& path : files) events += bench::FileEvent(path.substr(nss.Backing().size() + 1), 1024);
  const ScopedEnv manage("QX_NSS_MANAGE", nss.Manage().c_str());
  // Passes one after the other, as fast as they go; only for this part: the
  // daemons of the later parts keep their period.
  const ScopedEnv no_pause("QX_CHECK_PERIOD", "0");
  nss::ConfHolder conf;
  conf.m_nss_volumes_mount_dir = nss.VolumesDir();
  conf.m_protected_volumes = {"VOL1"};

  Rounds collector, raw, ratio;
  for (int round = 0; round < kRounds; ++round) {
    raw.Add(RawCollectorRate(nss, events, count));
    collector.Add(CollectorRate(nss, conf, events, count));
    ratio.Add(collector.Last() / raw.Last());
  }
  Summary("collector path %d events: %9.0f events/s  raw loop %9.0f events/s  ratio %s", count,
          collector.Median(), raw.Median(), ratio.Text("%.2f").c_str());
  RenamedTree(nss, conf);
  RenamedListing(nss);
}

// --- 3. end to end, 4. flood ----------------------------------------------------------

struct Scene {
  Scene() : quvexd(Scanner(false)) {}
  explicit Scene(bool stuck) : quvexd(Scanner(stuck)) {}

  static test_support::StandinProcess::Config Scanner(bool stuck) {
    test_support::StandinProcess::Config config;
    config.tcp = false;
    config.requestLog = false;
    if (stuck) config.rules = {"* delay_ms=3600000"};
    return config;
  }

  std::string Config(const std::string& level) const {
    return bench::DaemonConfig(dir, nss, quvexd.UnixSpec(), level);
  }

  TempDir dir;
  bench::NssProcess nss;
  test_support::StandinProcess quvexd;
};

// The path of a per-file line "... INFO [<path>] size=...".
std::string LinePath(const std::string& line, const char* level) {
  const std::string marker = std::string(" ") + level + " [";
  const std::string::size_type at = line.find(marker);
  if (at == std::string::npos) return "";
  const std::string::size_type begin = at + marker.size();
  return line.substr(begin, line.find("] size=", begin) - begin);
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * (values.size() - 1))];
}

// Writes `count` files of 1 KiB under `dir` (a directory of a volume), each
// subdirectory made beforehand in `backing` so that only files raise events;
// per file, its path and the moment its write ended.
std::vector<std::pair<std::string, Clock::time_point>> WriteFiles(const std::string& backing,
                                                                  const std::string& dir, int count) {
  ::mkdir(backing.c_str(), 0755);
  for (int d = 0; d * 1000 < count; ++d) ::mkdir((backing + "/d" + std::to_string(d)).c_str(), 0755);
  const std::string contents(1024, 'q');
  std::vector<std::pair<std::string, Clock::time_point>> written;
  written.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string path = dir + "/d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
    std::ofstream(path, std::ios::binary) << contents;
    written.emplace_back(path, Clock::now());
  }
  return written;
}

// Rounds of the writer alone on the unwatched volume, then the same writer on
// the protected one until quvex-nss has scanned every file.
double EndToEnd() {
  // What the daemon, started with this environment, will use.
  const int period = nss::CollectorPeriod(kDaemonDefaultPeriod);
  std::printf("\n== 3. end to end: files written onto the volume until quvex-nss scanned them "
              "(collector period %d s); medians of %d rounds\n",
              period, kRounds);
  Scene scene;
  bench::AgentProcess agent(scene.Config("info"));
  const int count = 2000 / g_scale;

  std::mutex mutex;
  std::map<std::string, Clock::time_point> verdicts;
  std::atomic<bool> started(false);
  bench::DaemonProcess daemon(agent.Spec(),
                              {"QX_NSS_MANAGE=" + scene.nss.Manage(), "QX_CHECK_PERIOD=" + std::to_string(period)},
                              [&](const std::string& line, Clock::time_point when) {
                                if (line.find("threads in pool") != std::string::npos) started = true;
                                const std::string path = LinePath(line, "INFO");
                                if (!path.empty() && line.size() > 5 &&
                                    line.compare(line.size() - 5, 5, " - ok") == 0) {
                                  std::lock_guard<std::mutex> lock(mutex);
                                  verdicts[path] = when;
                                }
                              });
  if (!bench::WaitFor([&] { return started.load(); })) throw std::runtime_error("no daemon start");

  Rounds rate, writer, ratio, p50, p99;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "/r" + std::to_string(round);
    const auto alone_start = Clock::now();
    const auto alone = WriteFiles(scene.nss.UnwatchedBacking() + name, scene.nss.UnwatchedVolume() + name, count);
    writer.Add(count / Seconds(alone.back().second - alone_start));

    const auto start = Clock::now();
    const auto written = WriteFiles(scene.nss.Backing() + name, scene.nss.Volume() + name, count);
    // Every round writes paths of its own.
    if (!bench::WaitFor([&] {
          std::lock_guard<std::mutex> lock(mutex);
          return verdicts.size() >= static_cast<size_t>((round + 1) * count);
        })) {
      throw std::runtime_error("the daemon did not scan every file");
    }
    std::vector<double> latencies;
    Clock::time_point last = start;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& file : written) {
        const Clock::time_point verdict = verdicts.at(file.first);
        latencies.push_back(Seconds(verdict - file.second) * 1000);
        last = std::max(last, verdict);
      }
    }
    rate.Add(count / Seconds(last - start));
    ratio.Add(rate.Last() / writer.Last());
    p50.Add(Percentile(latencies, 0.5));
    p99.Add(Percentile(latencies, 0.99));
  }
  Summary("end to end    %d files: %9.0f files/s  writer alone %9.0f files/s  ratio %s  latency p50 %s ms  "
          "p99 %s ms  (collector period %d s)",
          count, rate.Median(), writer.Median(), ratio.Text("%.2f").c_str(), p50.Text("%.0f").c_str(),
          p99.Text("%.0f").c_str(), period);
  return rate.Median();
}

void Flood() {
  std::printf("\n== 4. flood: 10,000 events held in the queue, resident memory per request\n");
  Scene scene(true);
  bench::AgentProcess agent(scene.Config("debug"));
  const int count = 10000 / g_scale;
  std::vector<std::string> files = MakeFiles(scene.nss.Backing(), count + 100);
  std::atomic<int> queued(0);
  std::atomic<bool> started(false);
  bench::DaemonProcess daemon(agent.Spec(), {"QX_NSS_MANAGE=" + scene.nss.Manage()},
                              [&](const std::string& line, Clock::time_point) {
                                if (line.find("threads in pool") != std::string::npos) started = true;
                                if (line.find(" DEBUG Add to queue: [") != std::string::npos) ++queued;
                              });
  if (!bench::WaitFor([&] { return started.load(); })) throw std::runtime_error("no daemon start");
  const auto event = [&](int i) {
    return bench::FileEvent(files[i].substr(scene.nss.Backing().size() + 1), 1024);
  };
  // A first hundred fill the pool with workers that wait on quvexd for ever.
  std::string batch;
  for (int i = count; i < count + 100; ++i) batch += event(i);
  scene.nss.Inject(batch);
  bench::WaitFor([&] { return queued.load() >= 100; });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long before = bench::RssKiB(daemon.Pid());
  const auto start = Clock::now();
  batch.clear();
  for (int i = 0; i < count; ++i) {
    batch += event(i);
    if ((i + 1) % 10000 == 0 || i + 1 == count) {
      scene.nss.Inject(batch);
      batch.clear();
    }
  }
  if (!bench::WaitFor([&] { return queued.load() >= count + 100; }, std::chrono::minutes(15))) {
    throw std::runtime_error("the collector did not queue every event");
  }
  const double rate = count / Seconds(Clock::now() - start);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = bench::RssKiB(daemon.Pid());
  Summary("flood         %d events queued at %.0f events/s: RSS %ld -> %ld KiB, %.0f bytes per "
          "queued request",
          count, rate, before, after, (after - before) * 1024.0 / count);
}

// --- 5. reference -----------------------------------------------------------------------

bool Installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// clamdscan over the same kind of file set, and what clamd's process spent
// per file. The comparisons are labelled with what they do and do not share.
void Reference(const Results& results) {
  std::printf("\n== 5. reference: clamd + clamdscan --multiscan --fdpass, same files; medians of %d runs\n",
              kRounds);
  if (!Installed("clamd") || !Installed("clamdscan")) {
    Summary("reference     skipped: clamd/clamdscan not installed (scripts/install-bench-reference.sh)");
    return;
  }
  TempDir dir;
  ::mkdir((dir / "db").c_str(), 0755);
  // One body signature that no file of the set holds: every file is clean.
  std::ofstream(dir / "db/bench.ndb") << "QuvexBench.Marker:0:*:515556455842454e43484d41524b\n";
  std::ofstream(dir / "clamd.conf") << "LocalSocket " << (dir / "clamd.sock") << "\nDatabaseDirectory "
                                    << (dir / "db") << "\nForeground yes\nLogFile " << (dir / "clamd.log")
                                    << "\nMaxThreads 16\nPidFile " << (dir / "clamd.pid") << "\n";
  const int count = 2000 / g_scale;
  MakeFiles(dir / "files", count);
  bench::ChildProcess clamd;
  if (clamd.Start({"/bin/sh", "-c", "exec clamd --config-file=" + (dir / "clamd.conf") + " >/dev/null 2>&1"}) != 0 ||
      !bench::WaitFor([&] { return ::access((dir / "clamd.sock").c_str(), F_OK) == 0; },
                      std::chrono::seconds(60))) {
    Summary("reference     skipped: clamd did not start");
    return;
  }
  const pid_t clamd_pid = std::atoi(test_support::ReadFile(dir / "clamd.pid").c_str());
  const std::string scan = "clamdscan --config-file=" + (dir / "clamd.conf") +
                           " --multiscan --fdpass --no-summary --quiet " + (dir / "files");
  Rounds rate, cpu;
  for (int run = 0; run < kRounds; ++run) {
    const double cpu_before = bench::ProcessCpuSeconds(clamd_pid);
    const auto start = Clock::now();
    const int status = std::system(scan.c_str());
    rate.Add(count / Seconds(Clock::now() - start));
    cpu.Add((bench::ProcessCpuSeconds(clamd_pid) - cpu_before) * 1e6 / count);
    if (status != 0) {
      Summary("reference     clamdscan failed with status %d", status);
      return;
    }
  }
  Summary("reference     %d files: clamdscan %s files/s, clamd CPU per file %s us: a real engine "
          "scanning each 1 KiB file for one signature, on demand over a directory, up to 16 threads",
          count, rate.Text("%.0f").c_str(), cpu.Text("%.0f").c_str());
  if (results.worker16_scanning > 0) {
    Summary("reference     worker path 16 workers, scanner spending %d us CPU per file / clamdscan %.2f: "
            "about the same scanner work per file; queued requests against a directory walk",
            g_scan_us, results.worker16_scanning / rate.Median());
  }
  if (results.end_to_end > 0) {
    Summary("reference     end to end / clamdscan %.2f: not the same work: writing files and collecting "
            "their events with an instant scanner, against scanning files already there",
            results.end_to_end / rate.Median());
  }
}

}  // namespace

// --- 6. renamed directory of followed files ----------------------------------------------

// The lines of the volume's passes and workers: scans (clean verdicts) and
// ERROR lines, counted where the log hands them to syslog.
std::atomic<int> g_renamed_scans(0);
std::atomic<int> g_renamed_errors(0);
std::atomic<int> g_renamed_failed(0);  // requests that failed: an ERROR line and an action each
FILE* g_renamed_error_lines = nullptr;  // QX_BENCH_ERRORS: where the ERROR lines go as well

void CountRenamedLines(int, const char* line) {
  const size_t length = std::strlen(line);
  if (length > 5 && std::strcmp(line + length - 5, " - ok") == 0) ++g_renamed_scans;
  if (std::strstr(line, " ERROR ") != nullptr) {
    ++g_renamed_errors;
    if (std::strstr(line, " ERROR in processing request [") != nullptr) ++g_renamed_failed;
    if (g_renamed_error_lines != nullptr) std::fprintf(g_renamed_error_lines, "%s\n", line);
  }
}

// The modifier lookups the stand-in NSS has answered since its log was last
// cleared (which this clears).
int TakeLookups(const bench::NssProcess& nss) {
  const std::string control = nss.Manage() + "/../control";
  const auto exchange = [&control](const std::string& command) {
    const int fd = ::open(control.c_str(), O_RDWR);
    if (fd < 0) throw std::runtime_error("cannot open the NSS control file");
    std::string answer;
    if (::pwrite(fd, command.data(), command.size(), 0) == static_cast<ssize_t>(command.size())) {
      char buffer[65536];
      for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
    }
    ::close(fd);
    if (answer.compare(0, 3, "ok\n") != 0) throw std::runtime_error("NSS control refused: " + answer);
    return answer;
  };
  const std::string log = exchange("log");
  int lookups = 0;
  for (size_t at = 0; (at = log.find("<idInfo/>", at)) != std::string::npos; ++at) ++lookups;
  exchange("clear-log");
  return lookups;
}

struct RenamedRound {
  int lookups = 0;
  int scans = 0;
  int errors = 0;
  int failed = 0;
  std::vector<double> rename_passes;  // seconds of each pass that listed a rename
  std::vector<double> quiet_passes;   // seconds of each pass that listed nothing new
  double seconds = 0;                 // until every file is scanned and settled
};

// One round: `count` files below the volume's directory `top` (which is
// renamed back to that name first), listed as written; then passes every
// `period`, with a rename of the directory to a fresh name before every
// `rename_every`-th one, `renames` times, or none; until the queue is empty
// and nothing is followed any more.
RenamedRound RenamedDirectoryRound(const bench::NssProcess& nss, const nss::ConfHolder& conf,
                                   const nss::check_queue_t& queue, const std::string& top,
                                   const std::vector<std::string>& files, int renames) {
  const std::chrono::milliseconds period(100);
  const int rename_every = 10;  // a rename a second
  RenamedRound round;
  auto volume = nss::NssVolume::Create("VOL1", &conf);
  std::string events;
  for (const std::string& path : files) events += bench::FileEvent(path.substr(nss.Backing().size() + 1), 1024);
  nss.Inject(events);
  TakeLookups(nss);
  g_renamed_scans = 0;
  g_renamed_errors = 0;
  g_renamed_failed = 0;
  const nss::NssVolume::FileHandler handler = [&queue](const std::string& path, uint64_t size,
                                                       const std::string& modifier,
                                                       const std::shared_ptr<nss::RequestOrigin>& origin) {
    const nss::request_t request(new nss::CheckRequest(path, size, modifier), nss::CheckRequest::deleter());
    request->m_origin = origin;
    queue->Push(request);
  };
  std::string name = top;
  const auto start = Clock::now();
  bool renamed = false;
  for (int pass = 0;; ++pass) {
    const auto begin = Clock::now();
    volume->ProcessEvents(handler);
    const double took = Seconds(Clock::now() - begin);
    if (renamed) {
      round.rename_passes.push_back(took);
    } else if (pass > 0) {
      round.quiet_passes.push_back(took);
    }
    renamed = false;
    const int done = pass / rename_every;
    if (pass > 0 && pass % rename_every == 0 && done <= renames && renames > 0) {
      const std::string next = top + "-" + std::to_string(done);
      if (std::rename((nss.Volume() + "/" + name).c_str(), (nss.Volume() + "/" + next).c_str()) != 0) {
        throw std::runtime_error("cannot rename " + name);
      }
      name = next;
      renamed = true;
    }
    if (!renamed && done >= 20 && queue->Size() == 0 && g_renamed_scans.load() >= static_cast<int>(files.size()) &&
        volume->GetFiles().Followed().Size() == 0) {
      break;
    }
    if (Clock::now() - start > std::chrono::minutes(10)) throw std::runtime_error("the round did not settle");
    std::this_thread::sleep_for(period);
  }
  round.seconds = Seconds(Clock::now() - start);
  // Workers may still be finishing a scan of a file checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  round.lookups = TakeLookups(nss);
  round.scans = g_renamed_scans.load();
  round.errors = g_renamed_errors.load();
  round.failed = g_renamed_failed.load();
  volume.reset();
  if (name != top && std::rename((nss.Volume() + "/" + name).c_str(), (nss.Volume() + "/" + top).c_str()) != 0) {
    throw std::runtime_error("cannot rename " + name + " back");
  }
  return round;
}

double MedianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void RenamedDirectory() {
  const int kRenamedRounds = 3;
  const int count = 20000 / g_scale;
  const int renames = 20;
  std::printf("\n== 6. a directory of %d followed files renamed %d times, once a second, while they are "
              "scanned (4 workers, %d us per file), against no rename; medians of %d rounds\n",
              count, renames, g_scan_us, kRenamedRounds);
  bench::NssProcess nss;
  WorkerScene scene(0, 0);
  scene.Connect();
  nss::ConfHolder conf;
  conf.m_nss_volumes_mount_dir = nss.VolumesDir();
  conf.m_protected_volumes = {"VOL1"};
  scene.SetVolumes(nss.VolumesDir());
  const std::vector<std::string> files = MakeFiles(nss.Backing() + "/q", count, kScanCostMarker);
  const ScopedEnv manage("QX_NSS_MANAGE", nss.Manage().c_str());
  const base::SyslogSink previous = base::SetSyslogSink(&CountRenamedLines);
  base::Log.SetLevel(base::kLogInfo);
  const nss::check_queue_t queue = nss::CheckQueue::Create();
  auto pool = scene.Pool(4, queue);
  if (const char* errors_to = std::getenv("QX_BENCH_ERRORS")) g_renamed_error_lines = std::fopen(errors_to, "w");
  Rounds lookups[2], scans[2], errors[2], failed[2], pass[2], seconds[2];
  for (int round = 0; round < kRenamedRounds; ++round) {
    for (const int side : {0, 1}) {
      const RenamedRound figures = RenamedDirectoryRound(nss, conf, queue, "q", files, side == 0 ? 0 : renames);
      lookups[side].Add(figures.lookups);
      scans[side].Add(figures.scans);
      errors[side].Add(figures.errors);
      failed[side].Add(figures.failed);
      pass[side].Add(1000 * MedianOf(side == 0 ? figures.quiet_passes : figures.rename_passes));
      seconds[side].Add(figures.seconds);
      std::printf("  round %d, %s: %d lookups, %d scans, %d ERROR lines (%d failed requests), pass %.1f ms, "
                  "settled after %.1f s\n",
                  round + 1, side == 0 ? "no rename" : "renamed", figures.lookups, figures.scans, figures.errors,
                  figures.failed, pass[side].Last(), figures.seconds);
      std::fflush(stdout);
    }
  }
  pool.reset();
  base::Log.SetLevel(base::kLogError);
  base::SetSyslogSink(previous);
  if (g_renamed_error_lines != nullptr) std::fclose(g_renamed_error_lines);
  g_renamed_error_lines = nullptr;
  Summary("renamed directory %d followed files, %d renames: lookups %s  scans %s  ERROR lines %s (failed "
          "requests %s)  collector pass listing a rename %s ms; without the renames: lookups %s  scans %s  "
          "ERROR lines %s  quiet pass %s ms",
          count, renames, lookups[1].Text("%.0f").c_str(), scans[1].Text("%.0f").c_str(),
          errors[1].Text("%.0f").c_str(), failed[1].Text("%.0f").c_str(), pass[1].Text("%.1f").c_str(),
          lookups[0].Text("%.0f").c_str(), scans[0].Text("%.0f").c_str(), errors[0].Text("%.0f").c_str(),
          pass[0].Text("%.1f").c_str());
}

// --- 7. the answer's check ----------------------------------------------------------

// One thread scanning `files` by name through `client` (none when null)
// after the daemon's own open of each (ScannedFile), with the answer's check
// after it when `checked`; microseconds per file.
double OpenedMicroseconds(bench::RawScanner* client, const nss::ConfHolder& conf,
                          const std::vector<std::string>& files, bool checked) {
  const auto start = Clock::now();
  for (const std::string& path : files) {
    const nss::ScannedFile file(path, conf);
    if (checked) {
      if ((client != nullptr && !client->Scan(path)) || !nss::NameLedToFile(file)) {
        throw std::runtime_error("a checked scan did not hold: " + path);
      }
    } else if (client != nullptr && !client->Scan(path)) {
      throw std::runtime_error("the raw client got an unexpected reply");
    }
  }
  return 1e6 * Seconds(Clock::now() - start) / files.size();
}

// One thread looking at the first directory on each file's way by its path,
// without following a link there, as the check looks at each directory it
// looks at (UserFile::StatusBelow); microseconds per look. The check is made
// of such looks and one fstat of the file, and costs about as many of them
// as it makes.
double LookMicroseconds(const nss::ConfHolder& conf, const std::vector<std::string>& files) {
  std::vector<std::pair<nss::UserFile, std::string>> looks;
  for (const std::string& path : files) {
    const nss::UserFile where(path, conf);
    looks.emplace_back(where, where.Relative().substr(0, where.Relative().find('/')));
  }
  struct stat status;
  const auto start = Clock::now();
  for (const auto& look : looks) {
    if (!look.first.StatusBelow(look.second, &status)) throw std::runtime_error("cannot look at " + look.second);
  }
  return 1e6 * Seconds(Clock::now() - start) / looks.size();
}

// Rounds of the check alone (the daemon's open with and without it, no
// scan), one look by path, the raw client after that open without and with
// the check, and the pool, on `files`; one summary line for `scanner`.
void AnswerCheckRounds(const WorkerScene& scene, const nss::check_queue_t& queue, const std::vector<std::string>& files,
                       const std::string& scanner) {
  bench::RawScanner client(scene.SocketPath(), scene.Flags());
  const std::vector<std::string> warm_up = Head(files, 200);
  PoolRate(queue, warm_up);
  for (const bool checked : {false, true}) {
    OpenedMicroseconds(&client, scene.Conf(), warm_up, checked);
    OpenedMicroseconds(nullptr, scene.Conf(), warm_up, checked);
  }
  Rounds check_us, look_us, raw_us, raw_checked_us, pool_us, pool_ratio, allowed_us;
  for (int round = 0; round < g_worker_rounds; ++round) {
    const double opened = OpenedMicroseconds(nullptr, scene.Conf(), files, false);
    const double check = OpenedMicroseconds(nullptr, scene.Conf(), files, true) - opened;
    look_us.Add(LookMicroseconds(scene.Conf(), files));
    const double raw = OpenedMicroseconds(&client, scene.Conf(), files, false);
    const double raw_checked = OpenedMicroseconds(&client, scene.Conf(), files, true);
    const double pooled = 1e6 / PoolRate(queue, files);
    check_us.Add(check);
    raw_us.Add(raw);
    raw_checked_us.Add(raw_checked);
    pool_us.Add(pooled);
    // The worker path with the check against the same less the check's
    // cost measured in this round.
    pool_ratio.Add(pooled / (pooled - check));
    allowed_us.Add(0.03 * (pooled - check));
  }
  Summary("answer's check 1 worker, %s: the check alone %s us per scan (one look at a directory by its path %s us); "
          "raw client after the daemon's open %s us, with the check %s us; worker path with the check %s us, against "
          "without %s  (target <= 1.03, which leaves the check %s us)",
          scanner.c_str(), check_us.Text("%.2f").c_str(), look_us.Text("%.2f").c_str(), raw_us.Text("%.1f").c_str(),
          raw_checked_us.Text("%.1f").c_str(), pool_us.Text("%.1f").c_str(), pool_ratio.Text("%.3f").c_str(),
          allowed_us.Text("%.1f").c_str());
}

void AnswerCheck() {
  std::printf("\n== 7. the answer's check: 1 check worker, files three directories below a volume's (UNIX); "
              "medians of %d rounds\n",
              g_worker_rounds);
  WorkerScene scene(0, 0);
  scene.Connect();
  TempDir mount;
  ::mkdir((mount / "VOL1").c_str(), 0755);
  ::mkdir((mount / "VOL1/home").c_str(), 0755);
  scene.SetVolumes(mount.Path() + "/");
  const std::vector<std::string> instant = MakeFiles(mount / "VOL1/home/users", 2000 / g_scale);
  const std::vector<std::string> scanning = MakeFiles(mount / "VOL1/home/scanned", 500 / g_scale, kScanCostMarker);
  CleanLineCounting counting;
  const nss::check_queue_t queue = nss::CheckQueue::Create();
  auto pool = scene.Pool(1, queue);
  AnswerCheckRounds(scene, queue, instant, "instant scanner");
  AnswerCheckRounds(scene, queue, scanning, "scanner spending " + std::to_string(g_scan_us) + " us CPU per file");
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      g_scale = 10;
      g_worker_rounds = 5;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      g_only = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--scan-us") == 0 && i + 1 < argc) {
      g_scan_us = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: daemon_bench [--quick] [--only N] [--scan-us MICROSECONDS]\n");
      return 2;
    }
  }
  // As the daemon at its default level: no DEBUG line anywhere.
  base::Log.SetLevel(base::kLogError);
  base::IpcLog().SetLevel(base::kLogError);
  nss::VfsLog.SetLevel(base::kLogError);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const auto part = [](int number) { return g_only == 0 || g_only == number; };
    Results results;
    if (part(1)) WorkerPath(results);
    if (part(2)) CollectorPath();
    if (part(3)) results.end_to_end = EndToEnd();
    if (part(4)) Flood();
    if (part(5)) Reference(results);
    if (part(6)) RenamedDirectory();
    if (part(7)) AnswerCheck();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_bench: %s\n", e.what());
    return 1;
  }
  std::printf("\n== summary\n");
  for (const std::string& line : g_summary) std::printf("%s\n", line.c_str());
  return 0;
}
