// Scan round trip: ScanProto through BalancedConnections against the stand-in
// scanner, next to a raw client that writes the identical request bytes and
// reads the identical reply with blocking system calls.
//
//   UNIX socket: only the file name travels (the scanner reads the file);
//   TCP:         the file's 1 KiB of contents follow the name.
//
// Before measuring, it checks against a logging stand-in that the raw client's
// request bytes are exactly those ScanProto sends.
//
// After the runs it prints, per transport and thread count, the scans per
// second of both clients and the ratio of their times per scan (ScanProto
// time / raw time; 1.0 means no overhead).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/qx_log.h"
#include "ipc/protocols/balanced_connections.h"
#include "ipc/protocols/scan_proto.h"
#include "ipc/transport/qx_ipc_factory.h"
#include "ipc/transport/qx_singleton.h"
#include "protocols/support/scan_test_support.h"
#include "protocols/support/standin_process.h"

namespace {

using quvex::base::QxTimeout;
using quvex::ipc::BalancedConnections;
using quvex::ipc::ConnSettings;
using quvex::ipc::ScanProto;
using quvex::test_support::BigEndian32;
using quvex::test_support::LengthPrefixed;
using quvex::test_support::StandinProcess;
using quvex::test_support::TestScanConf;

constexpr int kOptions = 30;
constexpr std::size_t kFileSize = 1024;

// One stand-in, one small clean file and one balanced set per transport,
// shared by every benchmark of the run.
struct Fixture {
  Fixture() {
    StandinProcess::Config config;
    config.requestLog = false;
    standin = std::make_unique<StandinProcess>(config);
    path = standin->Dir() / "small.txt";
    contents.assign(kFileSize, 'q');
    quvex::test_support::WriteFile(path, contents);
    // The daemon's worker pool settings: two pooled connections kept, no limit.
    const ConnSettings settings(2, 0, 60, false);
    unix_set = std::make_unique<BalancedConnections>("quvexd");
    unix_set->Init({standin->UnixSpec()}, settings);
    tcp_set = std::make_unique<BalancedConnections>("quvexd");
    tcp_set->Init({standin->TcpSpec()}, settings);
    flags = ScanProto(&conf, kOptions).GetFlags();
    CheckRawRequestsAreScanProtos();
  }

  // The comparison is fair only if the raw client puts exactly ScanProto's
  // request on the wire: one scan over each transport against a stand-in
  // that logs its requests, compared with what the raw client sends.
  void CheckRawRequestsAreScanProtos() {
    StandinProcess logging{StandinProcess::Config()};
    const ConnSettings settings(1, 0, 60, false);
    for (const bool tcp : {false, true}) {
      BalancedConnections set("quvexd");
      set.Init({tcp ? logging.TcpSpec() : logging.UnixSpec()}, settings);
      ScanProto proto(&conf, kOptions);
      proto.SetFilename(path.c_str());
      set.Send(proto, QxTimeout(20, QxTimeout::Seconds));
    }
    std::vector<StandinProcess::LoggedRequest> logged;
    for (int i = 0; i < 500 && logged.size() < 2; ++i) {
      if (i > 0) ::usleep(10000);
      logged = logging.Requests();
    }
    if (logged.size() != 2 || logged[0].bytes != Request(false) || logged[1].bytes != Request(true)) {
      throw std::runtime_error("the raw client's requests differ from ScanProto's");
    }
  }

  // The request ScanProto sends for the file, and the clean reply.
  std::string Request(bool tcp) const {
    const std::string header = BigEndian32(1) + BigEndian32(flags) + BigEndian32(0) + LengthPrefixed(path);
    return header + (tcp ? LengthPrefixed(contents) : BigEndian32(0));
  }
  static std::string CleanReply() {
    return BigEndian32(0x100000) + BigEndian32(0) + BigEndian32(0) + BigEndian32(0) + BigEndian32(0);
  }

  TestScanConf conf;  // heuristic on, no cure: the first scan of every file
  std::unique_ptr<StandinProcess> standin;
  std::string path;
  std::string contents;
  uint32_t flags = 0;
  std::unique_ptr<BalancedConnections> unix_set;
  std::unique_ptr<BalancedConnections> tcp_set;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void ScanThroughSet(benchmark::State& state, bool tcp) {
  Fixture& fixture = Shared();
  BalancedConnections& set = tcp ? *fixture.tcp_set : *fixture.unix_set;
  const QxTimeout timeout(20, QxTimeout::Seconds);
  for (auto _ : state) {
    ScanProto proto(&fixture.conf, kOptions);
    proto.SetFilename(fixture.path.c_str());
    set.Send(proto, timeout);
    if (!proto.IsClean()) state.SkipWithError("the scan was not clean");
  }
  state.SetItemsProcessed(state.iterations());
}

// The same exchange on one transport connection of its own, driven as a
// session drives it but without the session and the balanced set: splits the
// overhead between the protocol layer and the layers under it.
void ScanDirect(benchmark::State& state, bool tcp) {
  Fixture& fixture = Shared();
  quvex::ipc::QxIpcFactory* factory = quvex::patterns::QxSingleton<quvex::ipc::QxIpcFactory>::Instance();
  std::shared_ptr<quvex::ipc::QxIPC> connection =
      factory->CreateIpc("", tcp ? fixture.standin->TcpSpec() : fixture.standin->UnixSpec());
  if (!connection || !connection->Connect(QxTimeout(20, QxTimeout::Seconds))) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    ScanProto proto(&fixture.conf, kOptions);
    proto.SetFilename(fixture.path.c_str());
    const quvex::base::QxDeadline deadline(QxTimeout(20, QxTimeout::Seconds));
    std::unique_ptr<quvex::ipc::QxPDU> request = proto.NewPDU();
    std::unique_ptr<quvex::ipc::QxPDU> response = proto.NewPDU();
    for (quvex::ipc::QxPDU* unit : {request.get(), response.get()}) {
      unit->SetConnection(connection);
      unit->SetTimeout(deadline);
      unit->Clear();
    }
    if (!proto.BuildRequest(request.get()) || !request->Flush() || !proto.ParseResponse(response.get()) ||
        !proto.IsClean()) {
      state.SkipWithError("direct exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

int ConnectRaw(bool tcp) {
  Fixture& fixture = Shared();
  if (tcp) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(fixture.standin->TcpPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, fixture.standin->SocketPath().c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool ReadExactly(int fd, std::string& out, std::size_t length) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::recv(fd, &out[done], length - done, 0);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

void ScanRaw(benchmark::State& state, bool tcp) {
  Fixture& fixture = Shared();
  const std::string request = fixture.Request(tcp);
  const std::string expected = Fixture::CleanReply();
  const int fd = ConnectRaw(tcp);
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::string reply;
  for (auto _ : state) {
    if (!WriteAll(fd, request) || !ReadExactly(fd, reply, expected.size()) || reply != expected) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_ScanProto_Unix(benchmark::State& state) { ScanThroughSet(state, false); }
void BM_ScanProto_Tcp(benchmark::State& state) { ScanThroughSet(state, true); }
void BM_Direct_Unix(benchmark::State& state) { ScanDirect(state, false); }
void BM_Direct_Tcp(benchmark::State& state) { ScanDirect(state, true); }
void BM_Raw_Unix(benchmark::State& state) { ScanRaw(state, false); }
void BM_Raw_Tcp(benchmark::State& state) { ScanRaw(state, true); }

// Raw clients use one socket per thread; with one thread it is the single
// blocking socket against which the protocol's overhead is judged.
BENCHMARK(BM_ScanProto_Unix)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_Direct_Unix)->Threads(1)->UseRealTime();
BENCHMARK(BM_Raw_Unix)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_ScanProto_Tcp)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_Direct_Tcp)->Threads(1)->UseRealTime();
BENCHMARK(BM_Raw_Tcp)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Console output plus the scans per second of every run, for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) m_rates[run.benchmark_name()] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    std::printf("\nscans per second, ScanProto through BalancedConnections vs raw blocking client\n");
    std::printf("%-6s %-8s %14s %14s %22s\n", "link", "threads", "ScanProto/s", "raw/s",
                "time ratio proto/raw");
    for (const char* link : {"Unix", "Tcp"}) {
      for (const int threads : {1, 4, 16}) {
        const std::string suffix = "/real_time/threads:" + std::to_string(threads);
        const auto proto = m_rates.find(std::string("BM_ScanProto_") + link + suffix);
        const auto raw = m_rates.find(std::string("BM_Raw_") + link + suffix);
        if (proto == m_rates.end() || raw == m_rates.end() || proto->second <= 0) continue;
        std::printf("%-6s %-8d %14.0f %14.0f %22.2f\n", link, threads, proto->second, raw->second,
                    raw->second / proto->second);
      }
      const auto direct = m_rates.find(std::string("BM_Direct_") + link + "/real_time/threads:1");
      const auto raw = m_rates.find(std::string("BM_Raw_") + link + "/real_time/threads:1");
      if (direct != m_rates.end() && raw != m_rates.end() && direct->second > 0) {
        std::printf("%-6s %-8s %14.0f %14.0f %22.2f   (protocol on one connection, no session)\n", link,
                    "1 direct", direct->second, raw->second, raw->second / direct->second);
      }
    }
  }

 private:
  std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
  // A production daemon logs at its configured level; DEBUG lines on every
  // scan would measure syslog, not the protocol.
  quvex::base::Log.SetLevel(quvex::base::kLogError);
  quvex::base::IpcLog().SetLevel(quvex::base::kLogError);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
