// The lease waiter between check workers (the test's thread) and the check
// queue, on files of a local file system whose leases the test holds: a file
// taken leaves its worker free while the lease holds and comes back with
// what it waited for once the lease is gone; beyond the bound a file is put
// aside without a descriptor and the worker is free all the same, and is not
// taken for another file put at its path at the break; the files
// back from their wait hold descriptors only within the waiter's places,
// however many leases go at once; every file's break runs at once, so that a
// holder who takes its lease back after each break gains nothing; a worker
// waits itself only when no thread can be started; a shutdown gives up the
// opens under way, and no waiting file goes unnamed.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "base/support/held_lease.h"
#include "base/support/log_capture.h"
#include "framework/threads_pool.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/lease_waiter.h"
#include "nss/daemon/lease_waiter_internal.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/scanned_file.h"
#include "sessions/support/test_server.h"

namespace quvex {
namespace nss {
namespace {

bool Eventually(const std::function<bool()>& condition) {
  return test::WaitUntil(condition, std::chrono::seconds(20));
}

// O_RDONLY for a descriptor open for reading, O_PATH for one that is not.
int OpenedAs(const ScannedFile& file) { return fcntl(file.Get(), F_GETFL) & (O_ACCMODE | O_PATH); }

// The test process's descriptors of the file at `path`, counted from
// /proc/self/fd: a request that a waiting thread holds is that thread's.
int DescriptorsOf(const std::string& path) {
  int count = 0;
  for (const auto& fd : boost::filesystem::directory_iterator("/proc/self/fd")) {
    boost::system::error_code error;
    if (boost::filesystem::read_symlink(fd.path(), error).string() == path) ++count;
  }
  return count;
}

// The test process's descriptors of files in `directory`: those of the
// requests that waited, and of the test's own requests.
size_t DescriptorsIn(const std::string& directory) {
  size_t count = 0;
  for (const auto& fd : boost::filesystem::directory_iterator("/proc/self/fd")) {
    boost::system::error_code error;
    if (boost::filesystem::read_symlink(fd.path(), error).string().rfind(directory + "/", 0) == 0) ++count;
  }
  return count;
}

// Far longer than anything below waits: only the holder ends the leases.
constexpr int kUnendingBreak = 120;

// The check workers' side of the queue, played by the test's thread: a pool
// that starts no thread, whose Pop takes a queued request at once.
class TestWorker : public ThreadsPoolWithStopByCondition {
 public:
  explicit TestWorker(const check_queue_t& queue)
      : ThreadsPoolWithStopByCondition(0, queue->GetMutex(), queue->GetCondition()), m_queue(queue) {}

  // Everything queued now.
  std::vector<request_t> Drain() {
    std::vector<request_t> taken;
    while (m_queue->Size() != 0) taken.push_back(m_queue->Pop(*this));
    return taken;
  }

 protected:
  void MainInfiniteCycle() override {}

 private:
  check_queue_t m_queue;
};

// The process's soft limit of descriptors set to `limit` while it lives (not
// raised where it is lower).
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    EXPECT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &m_saved));
    rlimit lowered = m_saved;
    lowered.rlim_cur = std::min(limit, m_saved.rlim_cur);
    EXPECT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit m_saved{};
};

class LeaseWaiterTest : public ::testing::Test {
 protected:
  void SetUp() override { base::Log.SetLevel(base::kLogDebug); }
  void TearDown() override { lease_waiter_internal::SetFailThreadStarts(false); }

  // A request whose file the worker has opened and found under a write
  // lease: the open began its break.
  request_t Leased(const std::string& name) {
    const request_t request = Written(name);
    EXPECT_TRUE(m_leases.Take(request->m_filename)) << name;
    EXPECT_TRUE(ActionFile(*request, m_conf).AwaitsLeaseBreak()) << name;
    return request;
  }
  // A request whose file the worker has opened for reading under a read
  // lease, and whose open for writing (the cure's) that lease held off: the
  // open began its break.
  request_t ReadLeased(const std::string& name) {
    const request_t request = Written(name);
    EXPECT_TRUE(m_leases.Take(request->m_filename, F_RDLCK)) << name;
    const ScannedFile& file = ActionFile(*request, m_conf);
    EXPECT_FALSE(file.AwaitsLeaseBreak()) << name;
    EXPECT_FALSE(file.OpenForWriting()) << name;
    EXPECT_EQ(EWOULDBLOCK, errno) << name;
    return request;
  }

  // Takes every request on a thread of its own, as a worker would, and
  // tells whether all were taken while the test's leases held: a worker
  // that waited for a break would still be inside Take.
  bool TakenWhileLeasesHold(LeaseWaiter& waiter, const std::vector<request_t>& requests, int flags) {
    std::atomic<size_t> taken{0};
    std::thread worker([&] {
      for (const request_t& request : requests) {
        EXPECT_TRUE(waiter.Take(request, flags)) << request->m_filename;
        ++taken;
      }
    });
    const bool all = Eventually([&] { return taken == requests.size(); });
    if (!all) m_leases.Release();
    worker.join();
    return all;
  }

  // Lets the leases go and, as the check workers do, takes each request
  // that comes back to the queue and is done with it, which gives its place
  // back: expects every one of `requests` back once, with its file's data
  // open for reading, and `check` to hold for it.
  void ExpectBackWithTheirDataOnceReleased(std::vector<request_t> requests,
                                           const std::function<void(const CheckRequest&)>& check = {}) {
    std::set<std::string> waiting;
    for (const request_t& request : requests) waiting.insert(request->m_filename);
    requests.clear();
    m_leases.Release();
    TestWorker worker(m_queue);
    while (!waiting.empty()) {
      ASSERT_TRUE(Eventually([&] { return m_queue->Size() != 0; })) << waiting.size() << " not back";
      for (const request_t& request : worker.Drain()) {
        SCOPED_TRACE(request->m_filename);
        EXPECT_EQ(1u, waiting.erase(request->m_filename));
        ASSERT_TRUE(request->m_file);
        EXPECT_EQ(O_RDONLY, OpenedAs(*request->m_file));
        if (check) check(*request);
      }
    }
  }

  test_support::SyslogCapture m_log;
  test_support::ScratchDir m_dir;
  ConfHolder m_conf;
  test_support::HeldLeases m_leases;
  check_queue_t m_queue = CheckQueue::Create();

 private:
  request_t Written(const std::string& name) {
    const std::string path = m_dir / name;
    test_support::WriteWholeFile(path, "contents of " + name);
    return request_t(new CheckRequest(path, 12 + name.size(), ""), CheckRequest::deleter());
  }
};

// A file taken for its first open comes back open for reading; one taken for
// the cure's open for writing comes back held open for writing as well. The
// worker waits for neither.
TEST_F(LeaseWaiterTest, ATakenFileComesBackWithWhatItWaitedForOnceItsLeaseIsGone) {
  test_support::LeaseBreakTime break_time(kUnendingBreak);
  const struct {
    const char* name;
    int flags;
  } cases[] = {{"first-open", O_RDONLY}, {"cure-write", O_WRONLY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_queue = CheckQueue::Create();
    LeaseWaiter waiter(m_queue, 4);
    std::vector<request_t> requests;
    for (const char* suffix : {"-a.txt", "-b.txt"}) {
      const std::string name = c.name + std::string(suffix);
      requests.push_back(c.flags == O_RDONLY ? Leased(name) : ReadLeased(name));
    }
    for (const request_t& request : requests) EXPECT_TRUE(waiter.Take(request, c.flags));
    const std::set<std::string> breaking = m_leases.Breaking();
    for (const request_t& request : requests) {
      EXPECT_EQ(1u, breaking.count(request->m_filename)) << request->m_filename;
      EXPECT_TRUE(m_log.HasLineEndingWith(request->Describe(" - waits for the break of a lease on it")));
    }
    EXPECT_EQ(0u, m_queue->Size());

    ExpectBackWithTheirDataOnceReleased(std::move(requests), [&c](const CheckRequest& request) {
      EXPECT_FALSE(request.m_file->AwaitsLeaseBreak());
      EXPECT_EQ(c.flags == O_WRONLY, request.m_file->HoldsWriter());
    });
  }
}

// Beyond its bound the waiter puts a file aside without its descriptor, and
// the worker is free all the same; each file put aside is opened anew when a
// thread is free for it, and comes back with its data.
TEST_F(LeaseWaiterTest, BeyondItsBoundAFileIsPutAsideWithoutADescriptorAndTheWorkerGoesOn) {
  test_support::LeaseBreakTime break_time(kUnendingBreak);
  LeaseWaiter waiter(m_queue, 2);
  std::vector<request_t> requests;
  for (int i = 1; i <= 5; ++i) requests.push_back(Leased("file-" + std::to_string(i) + ".txt"));
  ASSERT_TRUE(TakenWhileLeasesHold(waiter, requests, O_RDONLY));

  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i]->m_filename);
    // Every break the worker's open began holds.
    EXPECT_EQ(F_RDLCK, m_leases.Type(requests[i]->m_filename));
    EXPECT_TRUE(m_leases.HoldsReadersOff(requests[i]->m_filename));
    const bool put_aside = i >= 2;
    // The holder's own, and the worker's unless the file was put aside.
    EXPECT_EQ(put_aside ? 1 : 2, DescriptorsOf(requests[i]->m_filename));
    EXPECT_EQ(put_aside, m_log.HasLineEndingWith(requests[i]->Describe(
                             " - waits for the break of a lease on it in the lease waiter's overflow: "
                             "the lease waiter is full (2 files)")));
  }
  EXPECT_EQ(0u, m_queue->Size());

  ExpectBackWithTheirDataOnceReleased(std::move(requests));
}

// A file put aside is opened again by its path: where its holder has put
// another file there at the break (a rename of the leased file or of a
// directory above it), that file is not taken for it.
TEST_F(LeaseWaiterTest, AFilePutAsideIsNotTakenForAnotherPutAtItsPathAtTheBreak) {
  test_support::LeaseBreakTime break_time(kUnendingBreak);
  LeaseWaiter waiter(m_queue, 1);
  std::vector<request_t> requests{Leased("kept.txt"), Leased("swapped.txt")};
  ASSERT_TRUE(TakenWhileLeasesHold(waiter, requests, O_RDONLY));
  const request_t swapped = requests.back();
  requests.pop_back();
  ASSERT_EQ(0, ::rename(swapped->m_filename.c_str(), (m_dir / "elsewhere.txt").c_str()));
  test_support::WriteWholeFile(swapped->m_filename, "another file");

  ExpectBackWithTheirDataOnceReleased(std::move(requests));
  const std::string refused = swapped->Describe() +
                              " - not scanned after the break of a lease on it: can`t open file " +
                              swapped->m_filename + ": it is no longer the file that waited for the break of its lease";
  EXPECT_TRUE(Eventually([&] { return m_log.HasLineEndingWith(refused); })) << refused;
  EXPECT_EQ(0u, m_queue->Size());
}

// A holder who lets 1,100 leases go at once, at the usual limit of 1,024
// descriptors: the waiter has a place for a quarter of that limit in
// descriptors, three a file, and a file back in the queue keeps its place
// until its worker is done with it. So the files opened after their breaks
// hold no more descriptors than their places, and a file beyond them is
// opened only once a worker has let a place go: every file comes back with
// its data, none failed for want of a descriptor.
TEST_F(LeaseWaiterTest, FilesBackFromTheirWaitHoldDescriptorsOnlyWithinTheWaitersPlaces) {
  constexpr size_t kFiles = 1100;
  constexpr rlim_t kUsualLimit = 1024;
  rlimit limit;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_max < 2 * kFiles) GTEST_SKIP() << "the holder needs " << 2 * kFiles << " descriptors";
  test_support::LeaseBreakTime break_time(kUnendingBreak);
  std::vector<std::string> paths;
  for (size_t i = 1; i <= kFiles; ++i) {
    paths.push_back(m_dir / ("file-" + std::to_string(i) + ".txt"));
    test_support::WriteWholeFile(paths.back(), "contents " + std::to_string(i));
  }
  test_support::ForeignLeases leases(paths);
  ASSERT_TRUE(leases.Held());
  DescriptorLimit usual(kUsualLimit);
  LeaseWaiter waiter(m_queue);
  const size_t places = waiter.MaxHeld();
  EXPECT_EQ(kUsualLimit / 4 / LeaseWaiter::kDescriptorsPerFile, places);
  for (const std::string& path : paths) {
    const request_t request(new CheckRequest(path, 1, ""), CheckRequest::deleter());
    ASSERT_TRUE(ActionFile(*request, m_conf).AwaitsLeaseBreak()) << path;
    ASSERT_TRUE(waiter.Take(request, O_RDONLY)) << path;
  }

  leases.Release();
  TestWorker worker(m_queue);
  std::set<std::string> back;
  while (back.size() < kFiles) {
    // The waiter stops where the files back hold every place.
    const size_t held = std::min(places, kFiles - back.size());
    ASSERT_TRUE(Eventually([&] { return m_queue->Size() == held; }))
        << back.size() << " back, " << m_queue->Size() << " queued";
    EXPECT_LE(DescriptorsIn(m_dir.Path()), places * LeaseWaiter::kDescriptorsPerFile);
    for (const request_t& request : worker.Drain()) {
      SCOPED_TRACE(request->m_filename);
      EXPECT_TRUE(back.insert(request->m_filename).second);
      ASSERT_TRUE(request->m_file);
      EXPECT_EQ(O_RDONLY, OpenedAs(*request->m_file));
    }
  }
}

// A holder that ignores every break and takes its lease back as soon as the
// kernel has ended one: a file whose break has no opener waiting in it is
// leased anew and its next open waits a whole break time again. Every file
// here has an opener in its break, so each comes back after the one break
// the worker's open began, and the holder never gets a lease back before.
// The files whose breaks began first are taken last, so that their breaks
// end while the others' still run: files waiting behind a few openers would
// be leased anew then.
TEST_F(LeaseWaiterTest, EveryFilesBreakRunsAtOnceSoThatAHolderRetakingItsLeaseGainsNothing) {
  test_support::LeaseBreakTime break_time(2);
  LeaseWaiter waiter(m_queue, 16);
  std::vector<request_t> first;
  for (int i = 1; i <= 4; ++i) first.push_back(Leased("first-" + std::to_string(i) + ".txt"));
  // Half a break time: the breaks of `first` end well before the others'.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<request_t> requests;
  for (int i = 1; i <= 8; ++i) requests.push_back(Leased("then-" + std::to_string(i) + ".txt"));
  requests.insert(requests.end(), first.begin(), first.end());
  m_leases.KeepRetaking();
  for (const request_t& request : requests) ASSERT_TRUE(waiter.Take(request, O_RDONLY));

  ASSERT_TRUE(Eventually([&] { return m_queue->Size() == requests.size(); }));
  for (const request_t& request : requests) {
    SCOPED_TRACE(request->m_filename);
    ASSERT_TRUE(request->m_file);
    EXPECT_EQ(O_RDONLY, OpenedAs(*request->m_file));
    EXPECT_EQ(0, m_leases.Retaken(request->m_filename));
  }
}

// A waiter that cannot start a thread leaves the worker to wait for the
// break itself, as before there was a waiter, rather than failing the file.
TEST_F(LeaseWaiterTest, AWorkerWaitsForTheBreakItselfWhenNoThreadCanBeStarted) {
  test_support::LeaseBreakTime break_time(1);
  LeaseWaiter waiter(m_queue, 4);
  const request_t request = Leased("no-thread.txt");
  lease_waiter_internal::SetFailThreadStarts(true);

  EXPECT_FALSE(waiter.Take(request, O_RDONLY));
  ASSERT_TRUE(request->m_file);
  EXPECT_EQ(O_RDONLY, OpenedAs(*request->m_file));
  // The holder kept its lease: the kernel ended the break, leaving it a
  // read lease.
  EXPECT_EQ(F_RDLCK, m_leases.Type(request->m_filename));
  const std::string reason = boost::thread_resource_error().what();
  EXPECT_TRUE(m_log.HasLineEndingWith(request->Describe(
      (" - waits in its worker for the break of a lease on it: the lease waiter could not start a thread (" +
       reason + ")")
          .c_str())));
  EXPECT_EQ(0u, m_queue->Size());
}

// At shutdown a file put aside goes back to the queue at once, and one inside
// an open gives the open up while its lease still holds: the shutdown waits
// for no break, and the queue's destruction names both.
TEST_F(LeaseWaiterTest, AShutdownGivesUpTheOpensUnderWayAndTheWaitingFilesAreNamedAsDroppedFromTheQueue) {
  test_support::LeaseBreakTime break_time(kUnendingBreak);
  std::unique_ptr<LeaseWaiter> waiter(new LeaseWaiter(m_queue, 1));
  const request_t opening = Leased("opening.txt");
  const request_t put_aside = Leased("put-aside.txt");
  EXPECT_TRUE(waiter->Take(opening, O_RDONLY));
  // The one thread takes the first file into its open before the shutdown
  // comes; a shutdown before that would put both back together.
  EXPECT_TRUE(Eventually([&] { return m_leases.HasWaitingOpener(opening->m_filename); }));
  EXPECT_TRUE(waiter->Take(put_aside, O_RDONLY));

  std::atomic<bool> shut_down{false};
  std::thread shutdown([&] {
    waiter.reset();
    shut_down = true;
  });
  const bool over = Eventually([&] { return shut_down.load(); });
  EXPECT_TRUE(m_leases.HoldsReadersOff(opening->m_filename));
  m_leases.Release();
  shutdown.join();
  ASSERT_TRUE(over);
  EXPECT_FALSE(opening->m_file);
  EXPECT_FALSE(put_aside->m_file);
  EXPECT_EQ(2u, m_queue->Size());

  m_queue.reset();
  const std::vector<std::string> lines = m_log.Texts();
  for (const request_t& request : {opening, put_aside}) {
    const std::string named = request->Describe(" - not scanned: dropped from the queue at shutdown");
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&named](const std::string& line) {
                return line.size() >= named.size() && line.compare(line.size() - named.size(), named.size(), named) == 0;
              })) << request->m_filename;
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
