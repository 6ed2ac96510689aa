// The daemon as a process, end to end, against files whose owner holds a
// lease and ignores the kernel's request to give it up: such a file waits
// for its lease's break without holding a check worker, however many there
// are, so that other files are scanned meanwhile, and once the break is
// over it is scanned and its action taken like any other file. A write
// lease holds the first open off, a read lease the cure's write. A stop
// waits for no break: each file still waiting is named as not scanned.
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/support/held_lease.h"
#include "daemon/support/e2e_scene.h"
#include "nss/daemon/lease_waiter.h"

namespace quvex {
namespace {

using test_support::E2eScene;
using test_support::HeldLeases;
using test_support::kE2eEicar;
using test_support::LeaseBreakTime;

// The size of the EICAR string, which every infected file here holds.
const std::string kEicarSize = std::to_string(std::strlen(kE2eEicar));

// Infected files are not cured where write leases are held (the cure would
// wait for the break of the read lease that the kernel leaves a holder after
// the first break): a known virus is then incurable, and quarantined.
const char kNoCure[] = "Actions/Infected=quarantine";

std::string Quarantined(const E2eScene& scene, const std::string& name) {
  return "[" + scene.Vol(name) + "] size=" + kEicarSize +
         " setting=Incurable action=quarantine viruses=[EICAR-Test-File] code=0x20";
}

// An infected file that the stand-in quvexd cures, and its action line.
const std::string kCurable = "head " + std::string(kE2eEicar) + " tail";
std::string Cured(const E2eScene& scene, const std::string& name) {
  return "[" + scene.Vol(name) + "] size=" + std::to_string(kCurable.size()) +
         " setting=Infected action=cure viruses=[EICAR-Test-File] code=0x120";
}

class E2eLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { QX_SKIP_WITHOUT_FUSE(); }

  // Puts the file behind the volume, takes a lease of `type` on it through
  // the volume and only then has NSS list it, so that no open came before
  // the lease.
  static void OfferLeased(E2eScene& scene, HeldLeases& leases, const std::string& name,
                          const std::string& contents, int type = F_WRLCK) {
    scene.WriteBehind(name, contents);
    ASSERT_TRUE(leases.Take(scene.Vol(name), type)) << name;
    scene.Nss().InjectEvent("VOL1", "<file><name>\\" + name + "</name><action>1</action><size>" +
                                        std::to_string(contents.size()) + "</size></file>");
  }
};

// More leased files than the lease waiter has places for, and another user's
// infected file behind them: its verdict comes while every lease still holds
// and none of the leased files has been scanned, those beyond the waiter's
// places having been put aside; once their holder lets the leases go, each
// is scanned and the infected one quarantined.
TEST_F(E2eLeaseTest, LeasedFilesHoldNoWorkerFromAnotherUsersFileBeyondTheWaitersPlaces) {
  // Far longer than anything below waits: only the holder ends the leases.
  LeaseBreakTime break_time(120);
  E2eScene::Options options;
  options.config = {"NSS/CheckPoolOptions=2-4", kNoCure};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  const size_t put_aside = 44;
  // The daemon's descriptor limit is this process's.
  const size_t places = nss::LeaseWaiter::MaxHeldAtDescriptorLimit();
  HeldLeases leases;
  std::vector<std::string> leased;
  for (size_t i = 1; i <= places + put_aside; ++i) {
    leased.push_back("leased-" + std::to_string(i) + ".com");
  }
  const std::string infected = leased.back();
  for (const std::string& name : leased) {
    OfferLeased(scene, leases, name, name == infected ? kE2eEicar : "clean " + name);
  }
  scene.Write("other.com", kE2eEicar);
  ASSERT_TRUE(scene.WaitForMessage("WARN", Quarantined(scene, "other.com"))) << scene.Digest();

  for (const std::string& name : leased) {
    SCOPED_TRACE(name);
    EXPECT_NE(F_UNLCK, leases.Type(scene.Vol(name)));
    EXPECT_EQ(0, scene.Count("INFO", "[" + scene.Vol(name) + "]"));
    EXPECT_EQ(0, scene.Count("WARN", "[" + scene.Vol(name) + "] size=" + std::to_string(6 + name.size()) +
                                         " setting="));
  }
  EXPECT_TRUE(scene.WaitForMessage("WARN",
                                   " - waits for the break of a lease on it in the lease waiter's overflow: "
                                   "the lease waiter is full (" + std::to_string(places) + " files)",
                                   static_cast<int>(put_aside)))
      << scene.Digest();
  // Each lease's break was begun by the daemon, and none is over: the
  // files wait for them, not failed.
  ASSERT_TRUE(test_support::E2eWaitFor([&] {
    for (const std::string& name : leased) {
      if (leases.Type(scene.Vol(name)) != F_RDLCK) return false;
    }
    return true;
  }));
  for (const std::string& name : leased) {
    EXPECT_TRUE(leases.HoldsReadersOff(scene.Vol(name))) << name;
  }
  EXPECT_EQ(0, scene.Count("ERROR", "in processing request")) << scene.Digest();

  leases.Release();
  for (const std::string& name : leased) {
    if (name == infected) {
      EXPECT_TRUE(scene.WaitForMessage("WARN", Quarantined(scene, name))) << scene.Digest();
    } else {
      EXPECT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol(name) + "] size=" +
                                                   std::to_string(6 + name.size()) + " - ok"))
          << scene.Digest();
    }
  }
  EXPECT_FALSE(boost::filesystem::exists(scene.Backing(infected)));
  EXPECT_EQ(0, scene.Count("ERROR", "in processing request")) << scene.Digest();
}

// Sixteen infected files under read leases, which hold off only the cure's
// write, more than the pool's four workers, and another user's infected file
// behind them: it is cured while the sixteen wait for their breaks (each
// break begun and none over), and once their holder lets the leases go the
// sixteen are cured too.
TEST_F(E2eLeaseTest, ReadLeasedFilesHoldNoWorkerThroughTheirCure) {
  // Far longer than anything below waits: only the holder ends the leases.
  LeaseBreakTime break_time(120);
  E2eScene::Options options;
  options.config = {"NSS/CheckPoolOptions=2-4"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  HeldLeases leases;
  std::vector<std::string> leased;
  for (int i = 1; i <= 16; ++i) leased.push_back("read-leased-" + std::to_string(i) + ".com");
  for (const std::string& name : leased) OfferLeased(scene, leases, name, kCurable, F_RDLCK);
  scene.Write("other.com", kCurable);
  ASSERT_TRUE(scene.WaitForMessage("WARN", Cured(scene, "other.com"))) << scene.Digest();

  ASSERT_TRUE(test_support::E2eWaitFor([&] { return leases.Breaking().size() == leased.size(); }))
      << scene.Digest();
  for (const std::string& name : leased) {
    EXPECT_EQ(0, scene.Count("WARN", Cured(scene, name))) << name;
  }
  EXPECT_EQ(0, scene.Count("ERROR", "in processing request")) << scene.Digest();

  leases.Release();
  for (const std::string& name : leased) {
    EXPECT_TRUE(scene.WaitForMessage("WARN", Cured(scene, name))) << scene.Digest();
    EXPECT_EQ("head  tail", test_support::ReadWholeFile(scene.Backing(name))) << name;
  }
  EXPECT_EQ(0, scene.Count("ERROR", "in processing request")) << scene.Digest();
}

// A holder that never lets its lease go: the kernel ends the break after
// its lease-break time, longer than the scan timeout, and the file is then
// scanned (the timeout counted from after the open) and quarantined.
TEST_F(E2eLeaseTest, ALeasedFileIsScannedOnceTheKernelHasBrokenTheLease) {
  LeaseBreakTime break_time(10);
  E2eScene::Options options;
  options.config = {kNoCure, "DaemonCommunication/Timeout=5"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  HeldLeases leases;
  OfferLeased(scene, leases, "leased.com", kE2eEicar);
  ASSERT_TRUE(scene.WaitForMessage("WARN", Quarantined(scene, "leased.com"))) << scene.Digest();
  // The holder kept it all along: the kernel left it a read lease.
  EXPECT_EQ(F_RDLCK, leases.Type(scene.Vol("leased.com")));
  EXPECT_EQ(std::vector<std::string>{scene.Vol("leased.com")}, scene.ScanRequests());
  EXPECT_FALSE(boost::filesystem::exists(scene.Backing("leased.com")));
  EXPECT_EQ(0, scene.Count("ERROR", "in processing request")) << scene.Digest();
}

// 300 leased files waiting for a break far longer than any stop may take,
// some of them in the lease waiter's opens and the others put aside: a
// SIGTERM ends the daemon at once all the same, while every lease still
// holds, and each file is named once as not scanned.
TEST_F(E2eLeaseTest, AStopWaitsForNoBreakAndNamesEachWaitingFileOnce) {
  LeaseBreakTime break_time(120);
  E2eScene scene;
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  const size_t places = nss::LeaseWaiter::MaxHeldAtDescriptorLimit();
  const size_t files = 300;
  HeldLeases leases;
  std::vector<std::string> leased;
  for (size_t i = 1; i <= files; ++i) leased.push_back("leased-" + std::to_string(i) + ".txt");
  for (const std::string& name : leased) OfferLeased(scene, leases, name, "clean " + name);
  ASSERT_TRUE(test_support::E2eWaitFor([&] { return leases.Breaking().size() == files; })) << scene.Digest();
  if (files > places) {
    ASSERT_TRUE(scene.WaitForMessage("WARN", "in the lease waiter's overflow", static_cast<int>(files - places)))
        << scene.Digest();
  }

  const auto signalled = std::chrono::steady_clock::now();
  daemon->Signal(SIGTERM);
  const test_support::E2eExit end = daemon->Wait();
  const auto stop = std::chrono::steady_clock::now() - signalled;
  EXPECT_TRUE(end.exited) << scene.Digest();
  EXPECT_EQ(0, end.code);
  EXPECT_LT(stop, std::chrono::seconds(20));
  for (const std::string& name : leased) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(leases.HoldsReadersOff(scene.Vol(name)));
    const std::string described = "[" + scene.Vol(name) + "] size=" + std::to_string(6 + name.size());
    EXPECT_EQ(1, scene.Count("WARN", described + " - not scanned: dropped from the queue at shutdown"));
    EXPECT_EQ(1, scene.Count("WARN", described + " - not scanned"));
  }
  EXPECT_EQ(0, scene.Count("ERROR", "in processing request")) << scene.Digest();
}

}  // namespace
}  // namespace quvex
