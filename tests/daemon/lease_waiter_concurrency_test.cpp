// The lease waiter between check workers (the test's thread) and the check
// queue, on files of a local file system whose leases the test holds: a file
// taken leaves its worker free while the lease holds and comes back with its
// data once the lease is gone; beyond the bound the worker waits itself; at
// shutdown no waiting file goes unnamed.
#include <fcntl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "base/support/held_lease.h"
#include "base/support/log_capture.h"
#include "nss/daemon/check_queue.h"
#include "nss/daemon/lease_waiter.h"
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

class LeaseWaiterTest : public ::testing::Test {
 protected:
  void SetUp() override { base::Log.SetLevel(base::kLogDebug); }

  // A request whose file the worker has opened and found under a lease.
  request_t Leased(const std::string& name) {
    const std::string path = m_dir / name;
    test_support::WriteWholeFile(path, "contents of " + name);
    EXPECT_TRUE(m_leases.Take(path)) << path;
    request_t request(new CheckRequest(path, 12 + name.size(), ""), CheckRequest::deleter());
    EXPECT_TRUE(ActionFile(*request, m_conf).AwaitsLeaseBreak()) << path;
    return request;
  }

  test_support::SyslogCapture m_log;
  test_support::ScratchDir m_dir;
  ConfHolder m_conf;
  test_support::HeldLeases m_leases;
  check_queue_t m_queue = CheckQueue::Create();
};

// Far longer than anything below waits: only the holder ends the leases.
constexpr int kUnendingBreak = 120;

TEST_F(LeaseWaiterTest, ATakenFileComesBackWithItsDataOnceItsLeaseIsGone) {
  test_support::LeaseBreakTime break_time(kUnendingBreak);
  LeaseWaiter waiter(m_queue, 4, 1);
  const std::vector<request_t> requests = {Leased("a.txt"), Leased("b.txt")};
  for (const request_t& request : requests) EXPECT_TRUE(waiter.Take(request));
  // Taken while the breaks the worker's opens began are not over: the
  // worker did not wait for them.
  for (const request_t& request : requests) {
    EXPECT_TRUE(m_leases.HoldsReadersOff(request->m_filename)) << request->m_filename;
    EXPECT_TRUE(m_log.HasLineEndingWith(request->Describe(" - waits for the break of a lease on it")));
  }
  EXPECT_EQ(0u, m_queue->Size());

  m_leases.Release();
  ASSERT_TRUE(Eventually([&] { return m_queue->Size() == requests.size(); }));
  for (const request_t& request : requests) {
    SCOPED_TRACE(request->m_filename);
    ASSERT_TRUE(request->m_file);
    EXPECT_FALSE(request->m_file->AwaitsLeaseBreak());
    EXPECT_EQ(O_RDONLY, OpenedAs(*request->m_file));
  }
}

// Beyond its bound the waiter takes no file: the worker waits for the
// kernel to end the break, and goes on with the file's data.
TEST_F(LeaseWaiterTest, BeyondItsBoundTheWorkerWaitsForTheBreakItself) {
  test_support::LeaseBreakTime break_time(1);
  LeaseWaiter waiter(m_queue, 1, 1);
  const request_t first = Leased("first.txt");
  const request_t second = Leased("second.txt");
  EXPECT_TRUE(waiter.Take(first));

  EXPECT_FALSE(waiter.Take(second));
  ASSERT_TRUE(second->m_file);
  EXPECT_EQ(O_RDONLY, OpenedAs(*second->m_file));
  // The holder kept its lease: the kernel ended the break, leaving it a
  // read lease.
  EXPECT_EQ(F_RDLCK, m_leases.Type(second->m_filename));
  EXPECT_TRUE(m_log.HasLineEndingWith(second->Describe(
      " - waits in its worker for the break of a lease on it: the lease waiter is full (1 files)")));
}

// At shutdown a file in line goes back to the queue at once, and one inside
// an open once that is over: the queue's destruction names both.
TEST_F(LeaseWaiterTest, AtShutdownTheWaitingFilesAreNamedAsDroppedFromTheQueue) {
  test_support::LeaseBreakTime break_time(kUnendingBreak);
  std::unique_ptr<LeaseWaiter> waiter(new LeaseWaiter(m_queue, 4, 1));
  const request_t opening = Leased("opening.txt");
  const request_t in_line = Leased("in-line.txt");
  EXPECT_TRUE(waiter->Take(opening));
  // The one thread takes the first file into its open before the shutdown
  // comes; a shutdown before that would find both files in line.
  EXPECT_TRUE(Eventually([&] { return m_leases.HasWaitingOpener(opening->m_filename); }));
  EXPECT_TRUE(waiter->Take(in_line));

  std::thread shutdown([&] { waiter.reset(); });
  // The file in line is back while the one thread still waits in its open.
  const bool back = Eventually([&] { return m_queue->Size() == 1; });
  EXPECT_TRUE(m_leases.HoldsReadersOff(opening->m_filename));
  m_leases.Release();
  shutdown.join();
  ASSERT_TRUE(back);
  EXPECT_TRUE(in_line->m_file->AwaitsLeaseBreak());
  EXPECT_EQ(2u, m_queue->Size());

  m_queue.reset();
  for (const request_t& request : {opening, in_line}) {
    EXPECT_TRUE(m_log.HasLineEndingWith(request->Describe(" - not scanned: dropped from the queue at shutdown")))
        << request->m_filename;
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
