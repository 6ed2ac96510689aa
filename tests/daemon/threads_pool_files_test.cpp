// The check workers and a user's files on a volume: the worker opens each
// file once, beneath the volume without following links, and every later
// step (the scan, the cure's read and write) acts on that very file. A user
// who puts a link, a FIFO or another file in its place gets no root-only
// bytes read, nothing written outside their reach, and no worker parked.
// A lease on the file, which every reader's open waits to see given up, is
// waited for rather than failing the file, and kept off it from then on.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/qx_descriptor.h"
#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "framework/pool_params.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/qx_stat.h"
#include "nss/daemon/threads_pool.h"
#include "nss/daemon/threads_pool_internal.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/request_origin.h"
#include "policy/support/nss_standin.h"
#include "protocols/support/scan_gate.h"
#include "protocols/support/scan_test_support.h"
#include "protocols/support/standin_process.h"
#include "sessions/support/test_server.h"

namespace quvex {
namespace nss {
namespace {

using test_support::ReadWholeFile;
using test_support::WriteWholeFile;

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const char kSecret[] = "ROOT-ONLY SECRET";

bool WaitUntil(const std::function<bool()>& condition) {
  return test::WaitUntil(condition, std::chrono::seconds(20));
}

// A process that holds a write lease on a file, as a file server holds one
// for a client that caches the file, or as the file's owner may: told by the
// kernel that someone opens the file, it gives the lease up at once, and it
// takes the lease again as soon as nobody has the file open. It reports each
// step on a pipe: 'H' when it holds the lease, 'B' when it has given it up,
// 'R' when the kernel first refuses it the lease again after that (someone
// has the file open). Told of the first break, it may rename entries first
// (`renames_on_break`, each from the first path to the second), as a user
// who wants the daemon to find another file at the name once it has opened
// the leased one.
class LeaseHolder {
 public:
  typedef std::vector<std::pair<std::string, std::string>> Renames;

  explicit LeaseHolder(const std::string& path, const Renames& renames_on_break = Renames())
      : m_renames(renames_on_break) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("LeaseHolder: pipe2");
    m_reports.Reset(ends[0]);
    const base::Descriptor write_end(ends[1]);
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("LeaseHolder: fork");
    if (m_pid == 0) Hold(path.c_str(), write_end.Get(), &m_renames);
    fcntl(m_reports.Get(), F_SETFL, O_NONBLOCK);
  }
  ~LeaseHolder() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // Returns once it holds the lease (false when it has not within the wait).
  bool WaitHeld() {
    return WaitUntil([this] {
      ReadReports();
      return m_held;
    });
  }
  // Returns once the kernel has refused it the lease since it last gave the
  // lease up (false when that has not happened within the wait).
  bool WaitRefused() {
    return WaitUntil([this] {
      ReadReports();
      return m_refused;
    });
  }
  // How often it has given the lease up.
  int Breaks() {
    ReadReports();
    return m_breaks;
  }

 private:
  static volatile sig_atomic_t s_held;
  static volatile sig_atomic_t s_refused;
  static volatile sig_atomic_t s_renamed;
  static int s_file;
  static const Renames* s_renames;

  static void GiveUp(int) {
    if (!s_renamed) {
      s_renamed = 1;
      for (const auto& rename_pair : *s_renames) {
        if (rename(rename_pair.first.c_str(), rename_pair.second.c_str()) != 0) (void)!write(kReport, "F", 1);
      }
    }
    fcntl(s_file, F_SETLEASE, F_UNLCK);
    s_held = 0;
    s_refused = 0;
    (void)!write(kReport, "B", 1);
  }
  // The child, on async-signal-safe calls only; it ends by the parent's kill.
  // It keeps none of the parent's descriptors (the daemon's connections
  // among them), only the report pipe.
  [[noreturn]] static void Hold(const char* path, int report, const Renames* renames) {
    s_renames = renames;
    dup2(report, kReport);
    close_range(kReport + 1, ~0u, 0);
    s_file = open(path, O_RDONLY);
    struct sigaction action {};
    action.sa_handler = GiveUp;
    sigaction(SIGIO, &action, nullptr);
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_UNBLOCK, &io, nullptr);
    const struct timespec poll = {0, 1000000};
    for (;;) {
      if (!s_held && fcntl(s_file, F_SETLEASE, F_WRLCK) == 0) {
        s_held = 1;
        (void)!write(kReport, "H", 1);
      } else if (!s_held && !s_refused) {
        s_refused = 1;
        (void)!write(kReport, "R", 1);
      }
      nanosleep(&poll, nullptr);
    }
  }
  void ReadReports() {
    char reports[64];
    for (ssize_t got; (got = read(m_reports.Get(), reports, sizeof reports)) > 0;) {
      for (ssize_t i = 0; i < got; ++i) {
        m_held = reports[i] == 'H';
        m_refused = reports[i] == 'R';
        if (reports[i] == 'B') ++m_breaks;
        if (reports[i] == 'F') ADD_FAILURE() << "a rename on the lease's break failed";
      }
    }
  }

  static constexpr int kReport = 3;
  const Renames m_renames;
  base::Descriptor m_reports;
  pid_t m_pid = -1;
  bool m_held = false;
  bool m_refused = false;
  int m_breaks = 0;
};

volatile sig_atomic_t LeaseHolder::s_held = 0;
volatile sig_atomic_t LeaseHolder::s_refused = 0;
volatile sig_atomic_t LeaseHolder::s_renamed = 0;
int LeaseHolder::s_file = -1;
const LeaseHolder::Renames* LeaseHolder::s_renames = nullptr;

class ThreadsPoolFilesTest : public test_support::NssStandinTest {
 protected:
  void SetUp() override {
    NssStandinTest::SetUp();
    if (IsSkipped()) return;
    // A root-only file outside the volume, and one inside an administrator's
    // directory: what a user would like root to read or overwrite.
    m_secret = m_outside.Path() + "/secret.com";
    WriteWholeFile(m_secret, kSecret);
    ASSERT_EQ(0, chmod(m_secret.c_str(), 0600));
    m_conf.m_nss_volumes_mount_dir = m_nss->VolumesDir();
    m_conf.m_send_to_agent = false;
    m_conf.m_send_mail = false;
    base::Log.SetLevel(base::kLogDebug);
  }
  void TearDown() override {
    threads_pool_internal::SetBeforeCureLoad(nullptr);
    if (m_pool) {
      m_pool->WaitOfIdleStateForAllThreads(true);
      m_pool.reset();
    }
    NssStandinTest::TearDown();
  }

  // One worker scanning through `address`.
  void Start(const std::string& address) {
    m_conf.m_daemon_address = {address};
    m_stat = boost::make_shared<QxStat>(nullptr, 1, m_conf);
    m_pool = boost::make_shared<ThreadsPool>(m_queue, m_stat);
    m_pool->Initialize(m_conf, QxThreadsPool::Params("1-1", 5, &base::Log));
  }
  std::string Vol(const std::string& name) const { return m_nss->VolumePath("VOL1") + "/" + name; }
  void Check(const std::string& name, uint64_t size) {
    m_queue->Push(request_t(new CheckRequest(Vol(name), size, ""), CheckRequest::deleter()));
  }
  bool Logged(const std::string& text) {
    const bool found = WaitUntil([&] {
      for (const std::string& line : m_log.Texts()) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
    if (!found) {
      for (const std::string& line : m_log.Texts()) {
        if (line.find("ERROR") != std::string::npos) ADD_FAILURE() << line;
      }
    }
    return found;
  }
  // Whether any request quvexd received holds `bytes`.
  static bool Sent(const test_support::StandinProcess& quvexd, const std::string& bytes) {
    for (const auto& request : quvexd.Requests()) {
      if (request.bytes.find(bytes) != std::string::npos) return true;
    }
    return false;
  }

  test_support::ScratchDir m_outside;
  std::string m_secret;
  ConfHolder m_conf;
  test_support::SyslogCapture m_log;
  check_queue_t m_queue = CheckQueue::Create();
  stat_t m_stat;
  boost::shared_ptr<ThreadsPool> m_pool;
};

// With the contents sent (TCP) and with the name only (a local socket): a
// link at the file or on its way, or a FIFO, is refused before anything is
// sent, and the one worker goes on to the next file.
TEST_F(ThreadsPoolFilesTest, NoScanFollowsALinkOrWaitsOnAFifo) {
  ASSERT_EQ(0, symlink(m_secret.c_str(), Vol("link.com").c_str()));
  ASSERT_EQ(0, symlink(m_outside.Path().c_str(), Vol("swapped").c_str()));
  ASSERT_EQ(0, mkfifo((m_nss->BackingDir("VOL1") + "/fifo.com").c_str(), 0666));
  WriteWholeFile(Vol("after.txt"), "clean after");
  const std::string loop = std::strerror(ELOOP);
  const struct {
    std::string name;
    std::string cause;
  } cases[] = {
      {"link.com", "can`t open file " + Vol("link.com") + ": " + loop},
      {"swapped/secret.com", "can`t open file " + Vol("swapped/secret.com") + ": " + loop},
      {"fifo.com", "can`t open file " + Vol("fifo.com") + ": not a regular file"},
  };
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "contents over TCP" : "name over a local socket");
    test_support::StandinProcess quvexd;
    Start(tcp ? quvexd.TcpSpec() : quvexd.UnixSpec());
    m_log.Clear();
    for (const auto& c : cases) Check(c.name, 16);
    Check("after.txt", 11);
    ASSERT_TRUE(Logged("[" + Vol("after.txt") + "] size=11 - ok"));
    for (const auto& c : cases) {
      EXPECT_TRUE(Logged("in processing request [" + Vol(c.name) + "] size=16: " + c.cause)) << c.name;
    }
    // quvexd saw the one regular file, neither a name nor a byte of the rest.
    ASSERT_EQ(1u, quvexd.Requests().size());
    EXPECT_TRUE(Sent(quvexd, "after.txt"));
    EXPECT_FALSE(Sent(quvexd, kSecret));
    m_pool->WaitOfIdleStateForAllThreads(true);
    m_pool.reset();
  }
  EXPECT_EQ(kSecret, ReadWholeFile(m_secret));
}

// The origin of a request whose file a rename moved to `now`, where another
// file stands: it takes the request back when the worker has opened it.
class AnotherFileOrigin : public RequestOrigin {
 public:
  explicit AnotherFileOrigin(std::string now) : m_now(std::move(now)) {}
  std::string PathToOpen(const CheckRequest&) override { return m_now; }
  bool TakeBackAnother(const request_t& request) override {
    taken_back = request->m_file != nullptr;
    return true;
  }
  void FileGone(const request_t&) override { gone = true; }
  std::atomic<bool> taken_back{false};
  std::atomic<bool> gone{false};

 private:
  const std::string m_now;
};

// A request that moved with its file to where another file stands (another
// reading's, another user's) is not scanned in its file's stead, nor failed:
// its origin takes it back, and the worker goes on to the next file.
TEST_F(ThreadsPoolFilesTest, ARequestThatFindsAnotherFileWhereItsFileWentIsNeitherScannedNorFailed) {
  WriteWholeFile(Vol("decoy.com"), "clean decoy");
  WriteWholeFile(Vol("after.txt"), "clean after");
  test_support::StandinProcess quvexd;
  Start(quvexd.UnixSpec());
  const auto origin = std::make_shared<AnotherFileOrigin>(Vol("decoy.com"));
  const request_t moved(new CheckRequest(Vol("gone/evil.com"), 68, ""), CheckRequest::deleter());
  moved->m_origin = origin;
  m_queue->Push(moved);
  Check("after.txt", 11);
  ASSERT_TRUE(Logged("[" + Vol("after.txt") + "] size=11 - ok"));
  EXPECT_TRUE(Logged("[" + Vol("decoy.com") + "] size=11 - another file stands where the renames listed put it"));
  EXPECT_TRUE(origin->taken_back);
  EXPECT_FALSE(origin->gone);
  ASSERT_EQ(1u, quvexd.Requests().size());
  EXPECT_TRUE(Sent(quvexd, "after.txt"));
  for (const std::string& line : m_log.Texts()) EXPECT_EQ(std::string::npos, line.find("ERROR")) << line;
}

// Between the first scan and the cure the user swaps the file: for a link to
// a root-only file, or for another file. The cure scan is sent the scanned
// file's bytes, and the cured body goes nowhere: neither into the root-only
// file nor into the user's new file; the scanned file stays as it was.
TEST_F(ThreadsPoolFilesTest, TheCureReadsAndWritesOnlyTheScannedFile) {
  test_support::StandinProcess quvexd;
  Start(quvexd.TcpSpec());
  const std::string replacement = std::string(sizeof(kEicar) - 1, 'r');
  const struct {
    const char* what;
    std::function<void(const std::string& path)> swap;
  } cases[] = {
      {"a link to a root-only file",
       [&](const std::string& path) { ASSERT_EQ(0, symlink(m_secret.c_str(), path.c_str())); }},
      {"another file of the same size",
       [&](const std::string& path) { WriteWholeFile(path, replacement); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_log.Clear();
    const size_t scans_before = quvexd.Requests().size();
    WriteWholeFile(Vol("x.com"), kEicar);
    threads_pool_internal::SetBeforeCureLoad([&](const std::string& path) {
      ASSERT_EQ(0, rename(path.c_str(), Vol("x.old").c_str()));
      c.swap(path);
    });
    Check("x.com", sizeof(kEicar) - 1);
    ASSERT_TRUE(Logged("in processing request [" + Vol("x.com") + "] size=68: can`t save cured body to file " +
                       Vol("x.com") + ": it is no longer the file that was scanned"));
    // Two scans, each with the scanned file's bytes.
    ASSERT_EQ(scans_before + 2, quvexd.Requests().size());
    EXPECT_FALSE(Sent(quvexd, kSecret));
    EXPECT_EQ(kEicar, ReadWholeFile(Vol("x.old")));
    EXPECT_EQ(kSecret, ReadWholeFile(m_secret));
    struct stat now;
    ASSERT_EQ(0, lstat(Vol("x.com").c_str(), &now));
    if (S_ISREG(now.st_mode)) {
      EXPECT_EQ(replacement, ReadWholeFile(Vol("x.com")));
    }
    ASSERT_EQ(0, unlink(Vol("x.com").c_str()));
    ASSERT_EQ(0, unlink(Vol("x.old").c_str()));
  }
}

// The origin of a request whose file a rename takes away from its path
// after its scan: it follows the file while `follows` (its volume lives).
class MovedAwayOrigin : public RequestOrigin {
 public:
  explicit MovedAwayOrigin(bool follows) : m_follows(follows) {}
  void FileGone(const request_t&) override { gone = true; }
  bool Follows() const override { return m_follows; }
  std::atomic<bool> gone{false};

 private:
  const bool m_follows;
};

// A file renamed away from its path between its scan and its action is no
// failure while the origin follows it: the rename's follow-up checks it
// where it went. Once the origin follows nothing (its volume has gone, at a
// stop or when it left the configuration), the action's failure is named as
// any other, with its ProcessingError action.
TEST_F(ThreadsPoolFilesTest, AnActionRefusedForAMovedFileFailsOnlyWhereNothingFollowsTheFile) {
  test_support::StandinProcess quvexd;
  Start(quvexd.TcpSpec());
  const struct {
    const char* what;
    bool follows;
    bool failed;
  } cases[] = {
      {"an origin that follows the file", true, false},
      {"an origin whose volume has gone", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_log.Clear();
    WriteWholeFile(Vol("x.com"), kEicar);
    threads_pool_internal::SetBeforeCureLoad(
        [&](const std::string& path) { ASSERT_EQ(0, rename(path.c_str(), Vol("x.old").c_str())); });
    const auto origin = std::make_shared<MovedAwayOrigin>(c.follows);
    const request_t request(new CheckRequest(Vol("x.com"), sizeof(kEicar) - 1, ""), CheckRequest::deleter());
    request->m_origin = origin;
    m_queue->Push(request);
    const std::string failure = "in processing request [" + Vol("x.com") + "] size=68: can`t";
    if (c.failed) {
      ASSERT_TRUE(Logged(failure));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return origin->gone.load(); }));
    }
    // Idle, not stopped: the next case needs the worker.
    m_pool->WaitOfIdleStateForAllThreads(false);
    EXPECT_EQ(c.follows, origin->gone.load());
    const std::vector<std::string> lines = m_log.Texts();
    EXPECT_EQ(c.failed, std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(failure) != std::string::npos;
              }));
    threads_pool_internal::SetBeforeCureLoad(nullptr);
    ASSERT_EQ(0, unlink(Vol("x.old").c_str()));
  }
}

// The origin of a request whose file a rename moved to `now` while it waited.
class MovedOrigin : public RequestOrigin {
 public:
  explicit MovedOrigin(std::string now) : m_now(std::move(now)) {}
  std::string PathToOpen(const CheckRequest&) override { return m_now; }
  void FileGone(const request_t&) override {}

 private:
  const std::string m_now;
};

// A request whose file a rename took back under the paths not scanned while
// it waited is not scanned there, as it would not have been queued there.
TEST_F(ThreadsPoolFilesTest, ARequestMovedUnderTheExcludedPathsIsNotScannedThere) {
  ASSERT_EQ(0, mkdir(Vol("ex").c_str(), 0755));
  WriteWholeFile(Vol("ex/evil.com"), kEicar);
  m_conf.m_excluded_paths = {"VOL1/ex/"};
  test_support::StandinProcess quvexd;
  Start(quvexd.UnixSpec());
  const request_t moved(new CheckRequest(Vol("out/evil.com"), 68, ""), CheckRequest::deleter());
  moved->m_origin = std::make_shared<MovedOrigin>(Vol("ex/evil.com"));
  m_queue->Push(moved);
  ASSERT_TRUE(Logged("[" + Vol("ex/evil.com") + "] size=68 in ExcludedPaths -> skip check"));
  m_pool->WaitOfIdleStateForAllThreads(true);
  EXPECT_TRUE(quvexd.Requests().empty());
  EXPECT_EQ(kEicar, ReadWholeFile(Vol("ex/evil.com")));
}

// A lease on the file (a file server's for a client that caches it, or its
// owner's) is given up when the file is opened, and taken again as soon as
// nobody has the file open. The daemon's open waits for it once and then
// holds the file, so that the lease cannot come back before the scan (by
// name or with the contents) and the cure's read and write are done:
// neither fails for it, and the file gets its verdict.
TEST_F(ThreadsPoolFilesTest, ALeaseOnTheFileIsWaitedForAndThenKeptOff) {
  const std::string infected = std::string("head ") + kEicar + " tail";
  const struct {
    const char* what;
    bool tcp;
    std::string contents;
    std::string logged;  // after "[<path>] size=<size>"
  } cases[] = {
      {"the contents sent over TCP", true, "clean contents", " - ok"},
      {"a known virus cured", false, infected,
       " setting=Infected action=cure viruses=[EICAR-Test-File] code=0x120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::StandinProcess quvexd;
    Start(c.tcp ? quvexd.TcpSpec() : quvexd.UnixSpec());
    m_log.Clear();
    WriteWholeFile(Vol("leased.com"), c.contents);
    LeaseHolder holder(Vol("leased.com"));
    ASSERT_TRUE(holder.WaitHeld());
    // Before the cure's read, its holder has tried to take the lease again
    // and been refused: the daemon still has the file open.
    threads_pool_internal::SetBeforeCureLoad([&](const std::string&) { ASSERT_TRUE(holder.WaitRefused()); });
    Check("leased.com", c.contents.size());
    EXPECT_TRUE(Logged("[" + Vol("leased.com") + "] size=" + std::to_string(c.contents.size()) + c.logged));
    EXPECT_LE(1, holder.Breaks());
    threads_pool_internal::SetBeforeCureLoad(nullptr);
    m_pool->WaitOfIdleStateForAllThreads(true);
    m_pool.reset();
    if (!c.tcp) {
      EXPECT_EQ("head  tail", ReadWholeFile(Vol("leased.com")));
    }
    ASSERT_EQ(0, unlink(Vol("leased.com").c_str()));
  }
}

// quvexd opens a name it is sent when it gets to it. A user who renames the
// directories on the way in that moment, and back before the answer if they
// like, or who renames the file itself, or whose lease's break tells them
// when the file is open, gets no other file's verdict for the one the worker
// holds: that file is scanned with its contents, and that answer is the one
// handled. Over TCP the contents are what is scanned anyway.
TEST_F(ThreadsPoolFilesTest, AVerdictIsTheHeldFilesWhateverIsRenamedOnItsWay) {
  // Riskware, whose action (report) leaves the file where it is: the verdict
  // shows whichever file the name led to.
  const std::string risky = "head QXRISKY tail";
  const std::string clean(risky.size(), 'c');
  // In each row's own directory: d/evil.com risky, c/evil.com (the file a
  // user wants scanned in its place) and d/clean.com clean.
  std::string row;
  const auto in_row = [&row](const std::string& name) { return row + "/" + name; };
  const auto rename_in_row = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(0, rename(Vol(in_row(from)).c_str(), Vol(in_row(to)).c_str()));
  };
  const auto swap = [&] {
    rename_in_row("d", "dx");
    rename_in_row("c", "d");
  };
  const auto swap_back = [&] {
    rename_in_row("d", "c");
    rename_in_row("dx", "d");
  };
  const auto nothing = [] {};
  // The file itself swapped back, its rename hidden behind a write of its
  // first byte again through a descriptor kept open: its change time then
  // equals its modification time.
  base::Descriptor writer;
  const auto swap_file_back_and_write = [&] {
    rename_in_row("d/evil.com", "d/clean.com");
    rename_in_row("d/hold", "d/evil.com");
    writer.Reset(open(Vol(in_row("d/evil.com")).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.IsValid());
    ASSERT_EQ(1, write(writer.Get(), risky.data(), 1));
  };
  const LeaseHolder::Renames directories_swapped = {{"d", "dx"}, {"c", "d"}};
  const LeaseHolder::Renames file_swapped = {{"d/evil.com", "d/hold"}, {"d/clean.com", "d/evil.com"}};
  const std::string reported = " setting=Riskware action=report viruses=[Risky] code=0x2000000";
  const struct {
    const char* what;
    bool tcp;
    std::string name;
    LeaseHolder::Renames at_lease_break;  // in the row, by a lease's holder
    std::function<void()> before_judging;   // the first scan's, once it has reached quvexd
    std::function<void()> before_answer;
    std::string logged;  // after "[<path>] size=<size>"
  } cases[] = {
      {"directories swapped as quvexd reads the name", false, "d/evil.com", {}, swap, nothing, reported},
      {"directories swapped and back before the answer", false, "d/evil.com", {}, swap, swap_back, reported},
      {"a lease's holder swaps directories at its break", false, "d/evil.com", directories_swapped, nothing,
       nothing, reported},
      {"a lease's holder swaps the file at its break, and back with a write before the answer", false,
       "d/evil.com", file_swapped, nothing, swap_file_back_and_write, reported},
      {"the clean file renamed as quvexd reads the name", false, "d/clean.com", {},
       [&] { rename_in_row("d/clean.com", "d/clean.old"); }, nothing, " - ok"},
      {"directories swapped as the contents go over TCP", true, "d/evil.com", {}, swap, nothing, reported},
  };
  int rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    row = "row" + std::to_string(++rows);
    for (const std::string& dir : {row, in_row("d"), in_row("c")}) ASSERT_EQ(0, mkdir(Vol(dir).c_str(), 0755));
    WriteWholeFile(Vol(in_row("d/evil.com")), risky);
    WriteWholeFile(Vol(in_row("c/evil.com")), clean);
    WriteWholeFile(Vol(in_row("d/clean.com")), clean);
    test_support::ScanGate gate;
    test_support::StandinProcess::Config config;
    config.gate = gate.Path();
    config.rules = {"QXRISKY code=0x2000000 virus=Risky"};
    test_support::StandinProcess quvexd(config);
    Start(c.tcp ? quvexd.TcpSpec() : quvexd.UnixSpec());
    m_log.Clear();
    std::unique_ptr<LeaseHolder> holder;
    if (!c.at_lease_break.empty()) {
      LeaseHolder::Renames renames;
      for (const auto& rename_pair : c.at_lease_break) {
        renames.emplace_back(Vol(in_row(rename_pair.first)), Vol(in_row(rename_pair.second)));
      }
      holder.reset(new LeaseHolder(Vol(in_row(c.name)), renames));
      ASSERT_TRUE(holder->WaitHeld());
    }
    Check(in_row(c.name), clean.size());
    const test_support::ScanGate::Stop first = gate.Next();
    ASSERT_EQ("judge", first.point);
    EXPECT_EQ(!c.tcp, first.name_only);
    if (holder) {
      // The scene takes place: the holder renamed at the break, before the
      // lease it gave up let the daemon have the file, and the name that
      // quvexd is about to read leads to a clean file.
      EXPECT_EQ(clean, ReadWholeFile(Vol(in_row(c.name))));
    }
    c.before_judging();
    gate.Pass();
    ASSERT_EQ("answer", gate.Next().point);
    c.before_answer();
    gate.Open();
    const std::string path = "[" + Vol(in_row(c.name)) + "] size=" + std::to_string(clean.size());
    EXPECT_TRUE(Logged(path + c.logged));
    for (const std::string& line : m_log.Texts()) {
      EXPECT_EQ(std::string::npos, line.find(c.logged == reported ? path + " - ok" : "ProcessingError")) << line;
      EXPECT_EQ(std::string::npos, line.find("ERROR")) << line;
    }
    m_pool->WaitOfIdleStateForAllThreads(true);
    m_pool.reset();
    writer.Reset();
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
