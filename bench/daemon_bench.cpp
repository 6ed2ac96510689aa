// The daemon's throughput, printed side by side in one run:
//
//  1. worker path: files queued in advance, 1, 4 and 16 check workers
//     (ThreadsPool, in-process) scanning them through the stand-in quvexd over
//     UNIX, against a raw client scanning the same files with as many threads;
//  2. collector path: events per second from the stand-in NSS volume into the
//     check queue (VfsCollectService), against a raw loop making the same
//     management-file requests with plain system calls;
//  3. end to end: small files written onto the stand-in volume until
//     quvex-nss (a process) has scanned them all: files per second, and the
//     latency from the end of each write to its verdict line (p50, p99);
//  4. a flood of 100,000 events held in the queue by a quvexd that does not
//     answer: the daemon's resident memory per queued request;
//  5. the same file set through Debian's clamd with a one-signature database
//     and clamdscan --multiscan --fdpass, as a reference pipeline (skipped
//     when clamd is not installed: scripts/install-bench-reference.sh).
//
// Usage: daemon_bench [--quick] [--only N]
//   --quick: a tenth of the files; --only N: part N alone.
// Needs /dev/fuse for parts 2 to 4.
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
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/qx_log.h"
#include "bench_processes.h"
#include "framework/pool_params.h"
#include "ipc/protocols/balanced_connections.h"
#include "ipc/protocols/scan_proto.h"
#include "ipc/sessions/qx_client_session.h"
#include "ipc/sessions/qx_pool_persistent_client.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/conf_without_cure.h"
#include "nss/daemon/nss_collector.h"
#include "nss/daemon/qx_stat.h"
#include "nss/daemon/threads_pool.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/vfs_exchange.h"

namespace {

using namespace quvex;
using Clock = std::chrono::steady_clock;
using bench::TempDir;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int g_scale = 1;  // 10 with --quick
int g_only = 0;   // the one part to run, 0 for all

// --- results -------------------------------------------------------------------

std::vector<std::string> g_summary;

void Summary(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Summary(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_summary.push_back(line);
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// --- a file set ------------------------------------------------------------------

// `count` clean files of 1 KiB in `dir`, 1000 per subdirectory; their paths.
std::vector<std::string> MakeFiles(const std::string& dir, int count) {
  std::vector<std::string> paths;
  const std::string contents(1024, 'q');
  for (int i = 0; i < count; ++i) {
    const std::string sub = dir + "/d" + std::to_string(i / 1000);
    if (i % 1000 == 0) ::mkdir(sub.c_str(), 0755);
    paths.push_back(sub + "/f" + std::to_string(i));
    std::ofstream(paths.back(), std::ios::binary) << contents;
  }
  return paths;
}

// --- 1. worker path -----------------------------------------------------------------

// The clean-file lines the pool logs, counted where the log hands them to
// syslog; the waiting thread sleeps until the last one, so that it takes no
// processor time from the workers meanwhile.
std::mutex g_clean_mutex;
std::condition_variable g_clean_cond;
int g_clean_lines = 0;  // under g_clean_mutex

void CountCleanLines(int, const char* line) {
  const size_t length = std::strlen(line);
  if (length > 5 && std::strcmp(line + length - 5, " - ok") == 0) {
    std::lock_guard<std::mutex> lock(g_clean_mutex);
    ++g_clean_lines;
    g_clean_cond.notify_all();
  }
}

double PoolRate(nss::ThreadsPool& pool, const nss::check_queue_t& queue,
                const std::vector<std::string>& files) {
  const int expected = static_cast<int>(files.size());
  {
    std::lock_guard<std::mutex> lock(g_clean_mutex);
    g_clean_lines = 0;
  }
  const auto start = Clock::now();
  for (const std::string& path : files) {
    queue->Push(nss::request_t(new nss::CheckRequest(path, 1024, ""), nss::CheckRequest::deleter()));
  }
  std::unique_lock<std::mutex> lock(g_clean_mutex);
  if (!g_clean_cond.wait_for(lock, std::chrono::minutes(2),
                             [&] { return g_clean_lines >= expected; })) {
    throw std::runtime_error("the pool did not scan every file");
  }
  return expected / Seconds(Clock::now() - start);
}

double RawRate(const std::string& socket, uint32_t flags, int threads,
               const std::vector<std::string>& files) {
  std::atomic<size_t> next(0);
  std::atomic<bool> failed(false);
  std::vector<std::unique_ptr<bench::RawScanner>> clients;
  for (int t = 0; t < threads; ++t) clients.emplace_back(new bench::RawScanner(socket, flags));
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t i; (i = next++) < files.size();) {
        if (!clients[t]->Scan(files[i])) failed = true;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (failed) throw std::runtime_error("the raw client got an unexpected reply");
  return files.size() / Seconds(Clock::now() - start);
}

// The same scans through ScanProto and a balanced set of their own, from
// plain threads: what the IPC layers cost without the pool around them.
double SetRate(const nss::ConfHolder& conf, int threads, const std::vector<std::string>& files) {
  ipc::BalancedConnections set("quvexd");
  set.Init(conf.m_daemon_address, ipc::ConnSettings(2, 0, 120, false));
  const nss::ConfWithoutCure without_cure(&conf);
  const base::QxTimeout timeout(20, base::QxTimeout::Seconds);
  const auto scan_from = [&](const std::vector<std::string>& set_files) {
    std::atomic<size_t> next(0);
    std::atomic<bool> failed(false);
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < set_files.size();) {
          ipc::ScanProto scan(&without_cure, 30);
          scan.SetFilename(set_files[i].c_str());
          set.Send(scan, timeout);
          if (!scan.IsClean()) failed = true;
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    if (failed) throw std::runtime_error("a scan through the set was not clean");
    return set_files.size() / Seconds(Clock::now() - start);
  };
  scan_from(std::vector<std::string>(files.begin(), files.begin() + 200));
  double best = 0;
  for (int run = 0; run < 3; ++run) best = std::max(best, scan_from(files));
  return best;
}

void WorkerPath() {
  std::printf("\n== 1. worker path: queued files, check workers vs raw client (UNIX)\n");
  test_support::StandinProcess::Config config;
  config.tcp = false;
  config.requestLog = false;
  test_support::StandinProcess quvexd(config);
  bench::AgentProcess agent("");
  TempDir dir;
  const std::vector<std::string> files = MakeFiles(dir.Path(), 20000 / g_scale);

  nss::ConfHolder conf;
  conf.m_daemon_address = {quvexd.UnixSpec()};
  ipc::QxClientSession session(std::make_shared<ipc::QxPersistentClientPoolManager>(
      patterns::QxSingleton<ipc::QxIpcFactory>::Instance()));
  session.Open(agent.Spec(), ipc::ConnSettings(1, 0, 0, false));
  const nss::ConfWithoutCure without_cure(&conf);
  const uint32_t flags = ipc::ScanProto(&without_cure, 30).GetFlags();

  base::SyslogSink previous = base::SetSyslogSink(&CountCleanLines);
  base::Log.SetLevel(base::kLogInfo);
  for (const int threads : {1, 4, 16}) {
    const nss::check_queue_t queue = nss::CheckQueue::Create();
    const nss::stat_t stat = boost::make_shared<nss::QxStat>(&session, 10, conf);
    auto pool = boost::make_shared<nss::ThreadsPool>(queue, stat);
    const std::string size = std::to_string(threads) + "-" + std::to_string(threads);
    pool->Initialize(conf, QxThreadsPool::Params(size, 30, &base::Log));
    const std::vector<std::string> warm_up(files.begin(), files.begin() + 200);
    PoolRate(*pool, queue, warm_up);
    RawRate(quvexd.SocketPath(), flags, threads, warm_up);
    double daemon = 0;
    double raw = 0;
    for (int run = 0; run < 3; ++run) {  // best of three: the machine is shared
      daemon = std::max(daemon, PoolRate(*pool, queue, files));
      raw = std::max(raw, RawRate(quvexd.SocketPath(), flags, threads, files));
    }
    pool.reset();
    const double set = SetRate(conf, threads, files);
    Summary("worker path   %2d workers: %9.0f files/s  raw client %9.0f files/s  ratio %.2f  "
            "(target %.2f); ScanProto+set without the pool %9.0f files/s",
            threads, daemon, raw, daemon / raw, threads == 16 ? 0.6 : 0.8, set);
  }
  base::Log.SetLevel(base::kLogError);
  base::SetSyslogSink(previous);
  session.Close();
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
// file becomes a queued request.
double RawCollectorRate(const bench::NssProcess& nss, const std::string& events, int count) {
  const int volume = ::open((nss.Manage() + "/Volume/VOL1/FileEvents.xml").c_str(), O_RDWR);
  std::string epoch = NewEpoch(RawExchange(volume, EpochRequest("startEventEpoch", "")));
  nss.Inject(events);
  const nss::check_queue_t queue = nss::CheckQueue::Create();
  const auto start = Clock::now();
  const std::string next = NewEpoch(RawExchange(volume, EpochRequest("changeEventEpoch", epoch)));
  const std::string listing = RawExchange(volume, EpochRequest("listFileEvents", epoch));
  static const std::regex file("<name>([^<]*)</name><action>1</action><size>([0-9]+)</size>");
  int handled = 0;
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), file);
       it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1].str();
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::string path = nss.Volume() + name;
    const int files_cmd = ::open((nss.Manage() + "/files.cmd").c_str(), O_RDWR);
    const std::string reply = RawExchange(
        files_cmd,
        "<virtualIO><datastream name=\"command\"/></virtualIO><fileRequest><fileInfo><getFileInfo>"
        "<fileName>" + path + "</fileName><typeOfInfo><idInfo/></typeOfInfo></getFileInfo>"
        "</fileInfo></fileRequest>");
    ::close(files_cmd);
    const std::string::size_type name_at = reply.find("<name>");
    const std::string modifier =
        name_at == std::string::npos ? "" : reply.substr(name_at + 6, reply.find('<', name_at + 6) - name_at - 6);
    queue->Push(nss::request_t(new nss::CheckRequest(path, std::stoull((*it)[2].str()), modifier),
                               nss::CheckRequest::deleter()));
    ++handled;
  }
  RawExchange(volume, EpochRequest("removeEventEpoch", epoch));
  const double rate = handled / Seconds(Clock::now() - start);
  epoch = next;
  RawExchange(volume, EpochRequest("removeEventEpoch", epoch));
  ::close(volume);
  if (handled != count) throw std::runtime_error("the raw loop missed events");
  return rate;
}

void CollectorPath() {
  std::printf("\n== 2. collector path: NSS file events into the check queue\n");
  bench::NssProcess nss;
  const int count = 20000 / g_scale;
  std::vector<std::string> files = MakeFiles(nss.Backing(), count);
  std::string events;
  for (const std::string& path : files) events += bench::FileEvent(path.substr(nss.Backing().size() + 1), 1024);
  ::setenv("QX_NSS_MANAGE", nss.Manage().c_str(), 1);
  // Passes one after the other, as fast as they go.
  ::setenv("QX_CHECK_PERIOD", "0", 1);
  nss::ConfHolder conf;
  conf.m_nss_volumes_mount_dir = nss.VolumesDir();
  conf.m_protected_volumes = {"VOL1"};

  double collector = 0;
  {
    // Only for this part: the daemons of the later parts keep the default.
    struct Restore {
      ~Restore() { ::unsetenv("QX_CHECK_PERIOD"); }
    } restore;
    const nss::check_queue_t queue = nss::CheckQueue::Create();
    nss::VfsCollectService service(queue);
    service.Start(&conf);
    const auto start = Clock::now();
    nss.Inject(events);
    if (!bench::WaitFor([&] { return queue->Size() >= static_cast<size_t>(count); })) {
      throw std::runtime_error("the collector did not queue every event");
    }
    collector = count / Seconds(Clock::now() - start);
  }
  const double raw = RawCollectorRate(nss, events, count);
  Summary("collector path %d events: %9.0f events/s  raw loop %9.0f events/s  ratio %.2f", count,
          collector, raw, collector / raw);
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
    ::mkdir((dir / "base").c_str(), 0755);
    ::mkdir((dir / "quarantine").c_str(), 0755);
    ::mkdir((dir / "templates").c_str(), 0755);
    std::ofstream(dir / "templates/email.templ") << "Subject: $EVENT$\n\n$VIRUSES$\n";
    return "General/BaseDir=" + (dir / "base") + "\nQuarantine/Path=" + (dir / "quarantine") +
           "\nNotifications/Templates=" + (dir / "templates") +
           "\nNotifications/SendMail=no\nNSS/NSSVolumesMountDir=" + nss.VolumesDir() +
           "\nNSS/ProtectedVolumes=VOL1\nDaemonCommunication/Address=" + quvexd.UnixSpec() +
           "\nLogging/FileName=/dev/null\nLogging/PrintToConsole=yes\nLogging/Level=" + level +
           "\nLogging/IpcLevel=error\n";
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

double EndToEnd() {
  std::printf("\n== 3. end to end: files written onto the volume until quvex-nss scanned them\n");
  Scene scene;
  bench::AgentProcess agent(scene.Config("info"));
  const int count = 20000 / g_scale;
  for (int d = 0; d * 1000 < count; ++d) ::mkdir((scene.nss.Backing() + "/d" + std::to_string(d)).c_str(), 0755);

  std::mutex mutex;
  std::map<std::string, Clock::time_point> verdicts;
  std::atomic<bool> started(false);
  bench::DaemonProcess daemon(agent.Spec(), {"QX_NSS_MANAGE=" + scene.nss.Manage()},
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

  const std::string contents(1024, 'q');
  std::vector<std::pair<std::string, Clock::time_point>> written;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string path = scene.nss.Volume() + "/d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
    std::ofstream(path, std::ios::binary) << contents;
    written.emplace_back(path, Clock::now());
  }
  if (!bench::WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return verdicts.size() >= static_cast<size_t>(count);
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
  const double rate = count / Seconds(last - start);
  Summary("end to end    %d files: %9.0f files/s  latency p50 %.0f ms  p99 %.0f ms  "
          "(collector period 1 s)",
          count, rate, Percentile(latencies, 0.5), Percentile(latencies, 0.99));
  return rate;
}

void Flood() {
  std::printf("\n== 4. flood: 100,000 events held in the queue, resident memory per request\n");
  Scene scene(true);
  bench::AgentProcess agent(scene.Config("debug"));
  const int count = 100000 / g_scale;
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

void Reference(double worker16, double end_to_end) {
  std::printf("\n== 5. reference: clamd + clamdscan --multiscan --fdpass, same files\n");
  if (!Installed("clamd") || !Installed("clamdscan")) {
    Summary("reference     skipped: clamd/clamdscan not installed (scripts/install-bench-reference.sh)");
    return;
  }
  TempDir dir;
  ::mkdir((dir / "db").c_str(), 0755);
  ::mkdir((dir / "files").c_str(), 0755);
  // One body signature that no file of the set holds: every file is clean.
  std::ofstream(dir / "db/bench.ndb") << "QuvexBench.Marker:0:*:515556455842454e43484d41524b\n";
  std::ofstream(dir / "clamd.conf") << "LocalSocket " << (dir / "clamd.sock") << "\nDatabaseDirectory "
                                    << (dir / "db") << "\nForeground yes\nLogFile " << (dir / "clamd.log")
                                    << "\nMaxThreads 16\nPidFile " << (dir / "clamd.pid") << "\n";
  const int count = 20000 / g_scale;
  MakeFiles(dir / "files", count);
  bench::ChildProcess clamd;
  if (clamd.Start({"/bin/sh", "-c", "exec clamd --config-file=" + (dir / "clamd.conf") + " >/dev/null 2>&1"}) != 0 ||
      !bench::WaitFor([&] { return ::access((dir / "clamd.sock").c_str(), F_OK) == 0; },
                      std::chrono::seconds(60))) {
    Summary("reference     skipped: clamd did not start");
    return;
  }
  const std::string scan = "clamdscan --config-file=" + (dir / "clamd.conf") +
                           " --multiscan --fdpass --no-summary --quiet " + (dir / "files");
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    const int status = std::system(scan.c_str());
    const double rate = count / Seconds(Clock::now() - start);
    if (status != 0) {
      Summary("reference     clamdscan failed with status %d", status);
      return;
    }
    best = std::max(best, rate);
  }
  Summary("reference     %d files: clamdscan %9.0f files/s; quvex-nss 16 workers / clamd %.2f, "
          "end to end / clamd %.2f",
          count, best, worker16 / best, end_to_end / best);
}

double LastWorkerRate() {
  for (const std::string& line : g_summary) {
    if (line.find("16 workers:") != std::string::npos) return std::atof(line.c_str() + line.find(':') + 1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) g_scale = 10;
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) g_only = std::atoi(argv[++i]);
  }
  // As the daemon at its default level: no DEBUG line anywhere.
  base::Log.SetLevel(base::kLogError);
  base::IpcLog().SetLevel(base::kLogError);
  nss::VfsLog.SetLevel(base::kLogError);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const auto part = [](int number) { return g_only == 0 || g_only == number; };
    if (part(1)) WorkerPath();
    if (part(2)) CollectorPath();
    const double end_to_end = part(3) ? EndToEnd() : 0;
    if (part(4)) Flood();
    if (part(5)) Reference(LastWorkerRate(), end_to_end);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_bench: %s\n", e.what());
    return 1;
  }
  std::printf("\n== summary\n");
  for (const std::string& line : g_summary) std::printf("%s\n", line.c_str());
  return 0;
}
