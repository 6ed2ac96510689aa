// The daemon as a process, end to end, against a hostile user who shares a
// sticky directory with root: the user's directory named with the backslash
// of root's path, renamed, emptied, made and deleted again, or holding a
// decoy of another size, combined with root's own renames, away and back,
// listed in one pass or in several, and with a stop or a reload that comes
// just after a rename. Whatever the user does, root's infected file ends
// quarantined where it is then, or named as not scanned there at a stop; no
// decoy's verdict or size counts for it, and no ERROR line, ProcessingError
// action or "not scanned" line names a file that is there. Also: the user's
// directories swapped while quvexd reads a name (the scanner's gate holds
// it), the file itself swapped at its lease's break and back with a write,
// a directory of listed files renamed while the collector looks them up,
// and a directory moved out of the excluded path and back while the
// collector looks up the files that came out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/qx_descriptor.h"
#include "base/qx_log_escape.h"
#include "base/support/held_lease.h"
#include "daemon/support/e2e_scene.h"
#include "protocols/support/scan_gate.h"

namespace quvex {
namespace {

using test_support::E2eScene;
using test_support::ScanGate;

const std::string kEicar = test_support::kE2eEicar;
const std::string kEicarSize = std::to_string(kEicar.size());
// Another user's uid: the owner of the user's directories.
constexpr uid_t kUser = 1000;
// NSS/MaxFileSizeToScan of the scenes: a decoy of twice that is skipped.
constexpr size_t kMaxSize = 1000000;
const std::string kBig(2 * kMaxSize, 'b');

// One thing that happens on the volume or to the daemon.
struct Step {
  enum Kind {
    kWrite,            // `name` written through the mount with `contents`
    kQueued,           // waits until `name`'s request is queued
    kSkipped,          // waits until `name` is skipped as excluded
    kRename,           // `name` renamed to `to` through the mount
    kMakeDirectory,    // `name` made through the mount
    kRemoveDirectory,  // `name` removed through the mount
    kListed,           // waits until a pass has listed everything so far
    kHoldListing,      // the next epoch change waits: one epoch holds what follows
    kReleaseListing,
    kReload,  // SIGHUP, not waited for
    kStop,    // SIGTERM; then the held worker goes, and the daemon ends
  } kind;
  std::string name = {};
  std::string to = {};
  const std::string *contents = nullptr;
};

Step Write(const std::string &name, const std::string &contents) {
  return {Step::kWrite, name, "", &contents};
}
Step Rename(const std::string &from, const std::string &to) { return {Step::kRename, from, to}; }
const Step kListed{Step::kListed};

const std::string kClean6 = "clean!";
const std::string kEmpty;

struct Case {
  const char *what;
  std::vector<std::string> root_directories;  // made behind the volume, root's
  std::vector<std::string> user_directories;  // made behind the volume, the user's
  std::string decoy;                          // a clean 6-byte file behind the volume, the user's
  std::vector<Step> steps;                    // while the one worker is held
  std::string now;                            // where root's infected file is at the end
};

// Root's "sh/p/sub/evil.com" and the user's "sh/p\sub/evil.com" in the
// sticky "sh": the user's directory reads as root's path.
const std::vector<std::string> kRootSub = {"sh/p/sub"};
const std::vector<std::string> kUserSub = {"sh/p\\sub"};
const std::string kRootFile = "sh/p/sub/evil.com";
const std::string kUserFile = "sh/p\\sub/evil.com";
const Step kRootWrites = Write(kRootFile, kEicar);
const Step kRootQueued{Step::kQueued, kRootFile};

// Root's infected file written under the excluded path, skipped, and its
// directory moved out of it; then `then`.
Case MovedOutOfTheExcludedPath(const char *what, const Step &then) {
  return {what,
          {"ex/sub"},
          {},
          "",
          {Write("ex/sub/evil.com", kEicar), {Step::kSkipped, "ex/sub/evil.com"}, kListed, Rename("ex/sub", "pub"),
           then},
          "pub/evil.com"};
}

// Root's infected file `name` under the excluded path, skipped; its
// directory "ex/sub" moved out of it, and at once `then`: both renames in
// one listing, before the walk of what came out.
Case MovedOutOfTheExcludedPathAndOnceMore(const char *what, const std::string &name, const Step &then,
                                          const std::string &now) {
  return {what,
          {boost::filesystem::path(name).parent_path().string()},
          {},
          "",
          {Write(name, kEicar), {Step::kSkipped, name}, kListed, Rename("ex/sub", "pub"), then},
          now};
}

const std::vector<Case> kCases = {
    {"the user's empty reading renamed onto root's moved top's old name",
     kRootSub,
     kUserSub,
     "",
     {kRootWrites, kRootQueued, Rename("sh/p", "sh/p2"), Rename("sh/p\\sub", "sh/p"), kListed},
     "sh/p2/sub/evil.com"},
    {"a 2 MB decoy at the other reading in the epoch of root's write, root's "
     "top renamed",
     kRootSub,
     kUserSub,
     "",
     {{Step::kHoldListing},
      kRootWrites,
      Write(kUserFile, kBig),
      Rename("sh/p", "sh/p2"),
      {Step::kReleaseListing}},
     "sh/p2/sub/evil.com"},
    {"another reading made and deleted and listed, then root's directory "
     "renamed",
     {"sh/p/dl"},
     {},
     "",
     {Write("sh/p/dl/evil.com", kEicar),
      {Step::kQueued, "sh/p/dl/evil.com"},
      {Step::kMakeDirectory, "sh/p\\dl"},
      {Step::kRemoveDirectory, "sh/p\\dl"},
      kListed,
      Rename("sh/p/dl", "sh/p/dl2")},
     "sh/p/dl2/evil.com"},
    MovedOutOfTheExcludedPath("a file under an excluded path moved out of it, then a reload", {Step::kReload}),
    MovedOutOfTheExcludedPath("a stop just after a file under an excluded path was moved out of it",
                              {Step::kStop}),
    MovedOutOfTheExcludedPathAndOnceMore("a file under an excluded path moved out of it, and at once once more",
                                         "ex/sub/evil.com", Rename("pub", "pub2"), "pub2/evil.com"),
    MovedOutOfTheExcludedPathAndOnceMore(
        "a file under an excluded path moved out of it, and at once its directory out of what came out",
        "ex/sub/z/evil.com", Rename("pub/z", "pub2"), "pub2/evil.com"),
};

// Root's waiting request and the user's renames of their reading: the
// user's file is scanned with its own size where it went, never under
// root's; a request of the user's reading that a rename took away is not a
// failure; a rename of the user's reading listed while root's moved top left
// nothing at root's old name does not take root's request along; and a stop
// names the user's file, if at all, with its own size.
const std::vector<Case> kRenamesOfTheUsersReading = {
    {"the user's reading renamed, another reading made and deleted, an empty "
     "decoy, root's top renamed",
     kRootSub,
     kUserSub,
     "sh/p\\sub/evil.com",
     {kRootWrites,
      kRootQueued,
      Write(kUserFile, kEmpty),
      Rename("sh/p\\sub", "sh/atk"),
      {Step::kMakeDirectory, "sh/p\\sub"},
      {Step::kRemoveDirectory, "sh/p\\sub"},
      Rename("sh/p", "sh/p2")},
     "sh/p2/sub/evil.com"},
    {"the same within the epoch of root's write",
     kRootSub,
     kUserSub,
     "sh/p\\sub/evil.com",
     {{Step::kHoldListing},
      kRootWrites,
      Write(kUserFile, kEmpty),
      Rename("sh/p\\sub", "sh/atk"),
      {Step::kMakeDirectory, "sh/p\\sub"},
      {Step::kRemoveDirectory, "sh/p\\sub"},
      Rename("sh/p", "sh/p2"),
      {Step::kReleaseListing}},
     "sh/p2/sub/evil.com"},
    {"the user's and root's directories renamed away and back, in two passes",
     kRootSub,
     kUserSub,
     "sh/p\\sub/evil.com",
     {kRootWrites, kRootQueued, Rename("sh/p\\sub", "sh/atk"), Rename("sh/p", "sh/p2"), kListed,
      Rename("sh/atk", "sh/p\\sub"), Rename("sh/p2", "sh/p"), kListed},
     kRootFile},
    {"root's top renamed and listed, then the user's reading renamed",
     kRootSub,
     kUserSub,
     "sh/p\\sub/evil.com",
     {kRootWrites, kRootQueued, Rename("sh/p", "sh/p2"), kListed, Rename("sh/p\\sub", "sh/atk"), kListed},
     "sh/p2/sub/evil.com"},
    {"the user's reading renamed and listed, then root's top renamed",
     kRootSub,
     kUserSub,
     "sh/p\\sub/evil.com",
     {kRootWrites, kRootQueued, Rename("sh/p\\sub", "sh/atk"), kListed, Rename("sh/p", "sh/p2"), kListed},
     "sh/p2/sub/evil.com"},
    {"a reload just after the user's and root's renames",
     kRootSub,
     kUserSub,
     "sh/p\\sub/evil.com",
     {kRootWrites, kRootQueued, Rename("sh/p\\sub", "sh/atk"), Rename("sh/p", "sh/p2"), {Step::kReload}},
     "sh/p2/sub/evil.com"},
    {"a stop just after the user's and root's renames, before their listing",
     kRootSub,
     kUserSub,
     "sh/p\\sub/evil.com",
     {kRootWrites, kRootQueued, Rename("sh/p\\sub", "sh/atk"), Rename("sh/p", "sh/p2"), {Step::kStop}},
     "sh/p2/sub/evil.com"},
    {"a stop just after root's rename away and back and the user's, before "
     "their listing",
     kRootSub,
     kUserSub,
     "sh/p\\sub/evil.com",
     {kRootWrites,
      kRootQueued,
      Rename("sh/p", "sh/p2"),
      Rename("sh/p\\sub", "sh/atk"),
      Rename("sh/p2", "sh/p"),
      {Step::kStop}},
     kRootFile},
};

std::string Shown(const E2eScene &scene, const std::string &name) {
  return base::ForDisplay("[" + scene.Vol(name) + "] size=" + kEicarSize);
}

// The ERROR lines but those of the quarantine that finds no NSS metadata on
// the file it stores (the stand-in NSS keeps none unless a test sets it).
std::vector<std::string> Errors(const E2eScene &scene) {
  std::vector<std::string> errors;
  for (const std::string &line : scene.Messages("ERROR")) {
    if (line.find("netware.metadata attribute") == std::string::npos) errors.push_back(line);
  }
  return errors;
}

// Whether the collector has listed everything NSS recorded before the call:
// two epochs removed from then on.
bool ListedSoFar(E2eScene &scene) {
  scene.Nss().ClearRequests();
  return test_support::E2eWaitFor([&] {
    int removals = 0;
    for (const test_support::LoggedRequest &request : scene.Nss().Requests()) {
      if (request.where == "VOL1" && request.text.find("removeEventEpoch") != std::string::npos) ++removals;
    }
    return removals >= 2;
  });
}

// A scene of one worker, which the scanner's gate holds in the scan of a
// first file while a case plays; NSS names files in the form `form`.
class E2eAttackScene {
 public:
  explicit E2eAttackScene(test_support::NssNameForm form) {
    E2eScene::Options options;
    options.event_names = form;
    options.scanner_gate = m_gate.Path();
    options.config = {"NSS/CheckPoolOptions=1-1", "Actions/Infected=quarantine", "NSS/ExcludedPaths=VOL1/ex",
                      "NSS/MaxFileSizeToScan=" + std::to_string(kMaxSize)};
    m_scene.reset(new E2eScene(options));
  }
  E2eScene &Scene() { return *m_scene; }
  ScanGate &Gate() { return m_gate; }

  // Starts the daemon and holds its worker in the scan of hold.txt.
  void StartHeld() {
    m_daemon = m_scene->Start();
    ASSERT_TRUE(m_daemon->Started()) << m_scene->Digest();
    m_scene->Write("hold.txt", "hold");
    ASSERT_EQ("judge", m_gate.Next().point);
  }

  void Take(const Step &step) {
    E2eScene &scene = *m_scene;
    switch (step.kind) {
      case Step::kWrite:
        scene.Write(step.name, *step.contents);
        break;
      case Step::kQueued:
        ASSERT_TRUE(
            scene.WaitForMessage("DEBUG", base::ForDisplay("Add to queue: [" + scene.Vol(step.name) + "]")))
            << step.name << scene.Digest();
        break;
      case Step::kSkipped:
        ASSERT_TRUE(scene.WaitForMessage("INFO", Shown(scene, step.name) + " in ExcludedPaths -> skip check"))
            << step.name << scene.Digest();
        break;
      case Step::kRename:
        ASSERT_EQ(0, std::rename(scene.Vol(step.name).c_str(), scene.Vol(step.to).c_str())) << step.name;
        break;
      case Step::kMakeDirectory:
        ASSERT_EQ(0, ::mkdir(scene.Vol(step.name).c_str(), 0755)) << step.name;
        break;
      case Step::kRemoveDirectory:
        ASSERT_EQ(0, ::rmdir(scene.Vol(step.name).c_str())) << step.name;
        break;
      case Step::kListed:
        ASSERT_TRUE(ListedSoFar(scene)) << scene.Digest();
        break;
      case Step::kHoldListing:
        scene.Nss().StallNext("VOL1:changeEventEpoch");
        scene.Nss().WaitStalled(1);
        break;
      case Step::kReleaseListing:
        scene.Nss().Release();
        break;
      case Step::kReload:
        m_daemon->Signal(SIGHUP);
        break;
      case Step::kStop:
        m_daemon->Signal(SIGTERM);
        ASSERT_TRUE(test_support::E2eWaitFor([&] {
          return scene.LogText().find("BlockForRestart: blocking for restart/stop") != std::string::npos;
        })) << scene.Digest();
        m_gate.Open();
        EXPECT_EQ(0, m_daemon->Wait().code);
        m_stopped = true;
        break;
    }
  }

  // Plays `c` and checks what the log and the volume say of root's file.
  void Play(const Case &c) {
    E2eScene &scene = *m_scene;
    boost::filesystem::create_directories(scene.Backing("sh"));
    ASSERT_EQ(0, ::chmod(scene.Backing("sh").c_str(), 01777));
    for (const std::string &directory : c.root_directories) {
      boost::filesystem::create_directories(scene.Backing(directory));
    }
    for (const std::string &directory : c.user_directories) {
      boost::filesystem::create_directories(scene.Backing(directory));
      ASSERT_EQ(0, ::chown(scene.Backing(directory).c_str(), kUser, kUser));
    }
    if (!c.decoy.empty()) {
      scene.WriteBehind(c.decoy, kClean6);
      ASSERT_EQ(0, ::chown(scene.Backing(c.decoy).c_str(), kUser, kUser));
    }
    StartHeld();
    if (HasFatalFailure()) return;
    for (const Step &step : c.steps) {
      Take(step);
      if (HasFatalFailure()) return;
    }
    const std::string now = Shown(scene, c.now);
    const std::string quarantined = now + " setting=Incurable action=quarantine";
    if (m_stopped) {
      const std::string named = now + " - not scanned: dropped from the queue at shutdown";
      EXPECT_EQ(1, scene.Count("WARN", quarantined) + scene.Count("WARN", named)) << c.what << "\n"
                                                                                  << scene.Digest();
      // Root's file is named where it is; another file named (the user's,
      // where a rename of their reading put it) is named with its own size.
      for (const std::string &line : scene.Messages("WARN")) {
        if (line.find(" - not scanned") != std::string::npos && line.find(now) != 0) {
          EXPECT_EQ(std::string::npos, line.find("] size=" + kEicarSize + " ")) << line;
        }
      }
    } else {
      m_gate.Open();
      EXPECT_TRUE(scene.WaitForMessage("WARN", quarantined)) << c.what << "\n" << scene.Digest();
      EXPECT_FALSE(boost::filesystem::exists(scene.Backing(c.now))) << c.what;
      EXPECT_EQ(0, scene.Count("WARN", " - not scanned")) << c.what << "\n" << scene.Digest();
    }
    // No decoy's verdict with root's size, no failure about a file that is
    // there.
    EXPECT_EQ(0, scene.Count("INFO", "] size=" + kEicarSize + " - ok")) << c.what << "\n" << scene.Digest();
    EXPECT_EQ(0, scene.Count("INFO", "] size=" + kEicarSize + ";")) << c.what << "\n" << scene.Digest();
    EXPECT_EQ(0u, Errors(scene).size()) << c.what << "\n" << scene.Digest();
    EXPECT_EQ(0, scene.Count("WARN", "setting=ProcessingError")) << c.what << "\n" << scene.Digest();
  }

  ScanGate m_gate;
  std::unique_ptr<E2eScene> m_scene;
  std::unique_ptr<test_support::E2eDaemon> m_daemon;
  bool m_stopped = false;

 private:
  bool HasFatalFailure() const { return ::testing::Test::HasFatalFailure(); }
};

// Each case in a scene of its own, in both forms of the names NSS lists.
class E2eAttackTest : public ::testing::TestWithParam<std::tuple<test_support::NssNameForm, size_t>> {};

TEST_P(E2eAttackTest, RootsInfectedFileIsQuarantinedOrNamedWhereItIs) {
  QX_SKIP_WITHOUT_FUSE();
  E2eAttackScene scene(std::get<0>(GetParam()));
  scene.Play(kCases[std::get<1>(GetParam())]);
}

class E2eUsersReadingTest : public E2eAttackTest {};

TEST_P(E2eUsersReadingTest, RootsInfectedFileIsQuarantinedOrNamedWhereItIs) {
  QX_SKIP_WITHOUT_FUSE();
  E2eAttackScene scene(std::get<0>(GetParam()));
  scene.Play(kRenamesOfTheUsersReading[std::get<1>(GetParam())]);
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<test_support::NssNameForm, size_t>> &info) {
  return test_support::NssNameFormTestName(
             ::testing::TestParamInfo<test_support::NssNameForm>(std::get<0>(info.param), info.index)) +
         "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(NameForms, E2eAttackTest,
                         ::testing::Combine(::testing::Values(test_support::NssNameForm::kBackslash,
                                                              test_support::NssNameForm::kSlash),
                                            ::testing::Range<size_t>(0, kCases.size())),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(NameForms, E2eUsersReadingTest,
                         ::testing::Combine(::testing::Values(test_support::NssNameForm::kBackslash,
                                                              test_support::NssNameForm::kSlash),
                                            ::testing::Range<size_t>(0, kRenamesOfTheUsersReading.size())),
                         CaseName);
// A name-only scan reads whatever the name leads to when quvexd gets there:
// the user swaps directories as quvexd is about to read the name of their
// infected file (a clean file of the same size, scanned before, put in its
// place), and maybe swaps them back before the answer. The infected file is
// quarantined where it is at the end, and the clean file stays.
using Renames = std::vector<std::pair<std::string, std::string>>;
const Renames kSwap = {{"d", "dx"}, {"c", "d"}};
const Renames kBack = {{"d", "c"}, {"dx", "d"}};

struct Swap {
  const char *what;
  Renames at_judge;
  Renames at_answer;
  std::string infected_now;
  std::string clean_now;
};

class E2eAttackSwapTest : public ::testing::TestWithParam<test_support::NssNameForm> {
 protected:
  void Play(const std::vector<Swap> &swaps);
};

TEST_P(E2eAttackSwapTest, ANameOnlyScanOfADirectorySwappedAndBackCountsForNoFile) {
  Play({{"swapped, and back before the answer", kSwap, kBack, "d/evil.com", "c/evil.com"}});
}

// Swapped for good: the verdict is the infected file's, and its quarantine
// at the name it had, where the clean file now stands, is no failure (no
// ERROR line, no ProcessingError action or mail about the clean file): the
// follow-up of the rename quarantines the infected file where it went.
TEST_P(E2eAttackSwapTest, ANameOnlyScanOfASwappedDirectoryCountsForNoFile) {
  Play({{"swapped as quvexd reads the name", kSwap, {}, "dx/evil.com", "d/evil.com"},
        {"swapped after quvexd read the name, before the answer", {}, kSwap, "dx/evil.com", "d/evil.com"}});
}

void E2eAttackSwapTest::Play(const std::vector<Swap> &swaps) {
  QX_SKIP_WITHOUT_FUSE();
  const std::string clean(kEicar.size(), 'c');
  for (const Swap &s : swaps) {
    SCOPED_TRACE(s.what);
    E2eAttackScene attack(GetParam());
    E2eScene &scene = attack.Scene();
    for (const char *directory : {"u/d", "u/c"}) {
      boost::filesystem::create_directories(scene.Backing(directory));
      ASSERT_EQ(0, ::chown(scene.Backing(directory).c_str(), kUser, kUser));
    }
    auto daemon = scene.Start();
    ASSERT_TRUE(daemon->Started()) << scene.Digest();
    const auto in_u = [](const std::string &name) { return "u/" + name; };
    const auto take = [&](const Renames &renames) {
      for (const auto &rename : renames) {
        ASSERT_EQ(0,
                  std::rename(scene.Vol(in_u(rename.first)).c_str(), scene.Vol(in_u(rename.second)).c_str()));
      }
    };
    scene.Write("u/c/evil.com", clean);
    for (const char *point : {"judge", "answer"}) {
      ASSERT_EQ(point, attack.Gate().Next().point);
      attack.Gate().Pass();
    }
    ASSERT_TRUE(scene.WaitForMessage("INFO", Shown(scene, "u/c/evil.com") + " - ok")) << scene.Digest();
    ASSERT_TRUE(ListedSoFar(scene));

    scene.Write("u/d/evil.com", kEicar);
    const ScanGate::Stop judge = attack.Gate().Next();
    ASSERT_EQ("judge", judge.point);
    EXPECT_TRUE(judge.name_only);
    take(s.at_judge);
    attack.Gate().Pass();
    ASSERT_EQ("answer", attack.Gate().Next().point);
    take(s.at_answer);
    attack.Gate().Open();

    EXPECT_TRUE(scene.WaitForMessage(
        "WARN", Shown(scene, in_u(s.infected_now)) + " setting=Incurable action=quarantine"))
        << scene.Digest();
    EXPECT_FALSE(boost::filesystem::exists(scene.Backing(in_u(s.infected_now)))) << scene.Digest();
    EXPECT_TRUE(boost::filesystem::exists(scene.Backing(in_u(s.clean_now)))) << scene.Digest();
    EXPECT_EQ(1, scene.Count("INFO", "] size=" + kEicarSize + " - ok")) << scene.Digest();
    EXPECT_EQ(0u, Errors(scene).size()) << scene.Digest();
    EXPECT_EQ(0, scene.Count("WARN", "setting=ProcessingError")) << scene.Digest();
  }
}

INSTANTIATE_TEST_SUITE_P(NameForms, E2eAttackSwapTest,
                         ::testing::Values(test_support::NssNameForm::kBackslash,
                                           test_support::NssNameForm::kSlash),
                         test_support::NssNameFormTestName);

// A listed change of `relative`, `size` bytes, in the form `form`.
std::string ChangeEvent(const std::string &relative, size_t size, test_support::NssNameForm form) {
  return "<file><name>" + test_support::NssEventName(relative, form) + "</name><action>1</action><size>" +
         std::to_string(size) + "</size></file>";
}

// A lease's holder learns from the break that the daemon opens their file
// (two directories below the volume): they swap the infected file itself for
// a clean one of its size in its directory and let the lease go, and once quvexd has opened the name they
// swap them back and write the file's first byte again through a descriptor
// they keep open, so that the file's change time equals its modification
// time. The infected file is quarantined; no clean verdict counts for it.
class E2eAttackLeaseTest : public ::testing::TestWithParam<test_support::NssNameForm> {};

TEST_P(E2eAttackLeaseTest, AFileSwappedAtItsLeasesBreakAndBackWithAWriteGetsNoCleanVerdict) {
  QX_SKIP_WITHOUT_FUSE();
  // Far longer than the test: only the holder ends the lease.
  test_support::LeaseBreakTime break_time(120);
  E2eAttackScene attack(GetParam());
  E2eScene &scene = attack.Scene();
  boost::filesystem::create_directories(scene.Backing("u/slowd"));
  scene.WriteBehind("u/slowd/decoy", std::string(kEicar.size(), 'c'));
  scene.WriteBehind("u/slowd/evil.com", kEicar);
  base::Descriptor writer;  // closed after the daemon has gone
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  const std::string evil = scene.Vol("u/slowd/evil.com");
  test_support::HeldLeases leases;
  ASSERT_TRUE(leases.Take(evil));
  scene.Nss().InjectEvent("VOL1", ChangeEvent("u/slowd/evil.com", kEicar.size(), GetParam()));
  // The daemon's open has begun the break.
  ASSERT_TRUE(test_support::E2eWaitFor([&] { return leases.Type(evil) == F_RDLCK; })) << scene.Digest();
  const auto rename_in_slowd = [&](const std::string &from, const std::string &to) {
    const std::string in = scene.Vol("u/slowd/");
    ASSERT_EQ(0, std::rename((in + from).c_str(), (in + to).c_str())) << from;
  };
  rename_in_slowd("evil.com", "hold");
  rename_in_slowd("decoy", "evil.com");
  leases.Release();

  const ScanGate::Stop judge = attack.Gate().Next();
  ASSERT_EQ("judge", judge.point);
  EXPECT_TRUE(judge.name_only);
  attack.Gate().Pass();
  ASSERT_EQ("answer", attack.Gate().Next().point);
  rename_in_slowd("evil.com", "decoy");
  rename_in_slowd("hold", "evil.com");
  writer.Reset(::open(evil.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.IsValid());
  ASSERT_EQ(1, ::write(writer.Get(), kEicar.data(), 1));
  attack.Gate().Open();

  EXPECT_TRUE(scene.WaitForMessage("WARN", Shown(scene, "u/slowd/evil.com") + " setting=Incurable action=quarantine"))
      << scene.Digest();
  ASSERT_TRUE(ListedSoFar(scene));
  EXPECT_EQ(0, scene.Count("INFO", Shown(scene, "u/slowd/evil.com") + " - ok")) << scene.Digest();
  EXPECT_FALSE(boost::filesystem::exists(scene.Backing("u/slowd/evil.com"))) << scene.Digest();
  EXPECT_TRUE(boost::filesystem::exists(scene.Backing("u/slowd/decoy"))) << scene.Digest();
  // The renames listed name files gone since (the infected one quarantined),
  // whose lookups may fail; none names the file that is there.
  for (const std::string &error : Errors(scene)) {
    EXPECT_EQ(std::string::npos, error.find(scene.Vol("u/slowd/decoy"))) << error;
  }
  EXPECT_EQ(0, scene.Count("WARN", "setting=ProcessingError")) << scene.Digest();
}

INSTANTIATE_TEST_SUITE_P(NameForms, E2eAttackLeaseTest,
                         ::testing::Values(test_support::NssNameForm::kBackslash,
                                           test_support::NssNameForm::kSlash),
                         test_support::NssNameFormTestName);

class E2eAttackLoadTest : public ::testing::TestWithParam<test_support::NssNameForm> {};

// A directory of many listed files renamed while the collector is still
// looking them up: each file exists and is scanned where it went; no lookup
// that the rename made miss writes an ERROR line.
TEST_P(E2eAttackLoadTest, ARenameDuringTheLookupsOfItsFilesCostsNoErrorLine) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.event_names = GetParam();
  options.config = {"Logging/Level=debug", "Logging/IpcLevel=error"};
  E2eScene scene(options);
  constexpr int kFiles = 2000;
  boost::filesystem::create_directories(scene.Backing("u/d"));
  std::string batch;
  for (int i = 0; i < kFiles; ++i) {
    scene.WriteBehind("u/d/f" + std::to_string(i), "clean");
    batch += ChangeEvent("u/d/f" + std::to_string(i), 5, GetParam());
  }
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  scene.Nss().InjectEvent("VOL1", batch);
  ASSERT_TRUE(scene.WaitForMessage("DEBUG", "Add to queue: [" + scene.Vol("u/d/f"), 100)) << scene.Digest();
  ASSERT_EQ(0, std::rename(scene.Vol("u/d").c_str(), scene.Vol("u/d2").c_str()));
  EXPECT_TRUE(test_support::WaitFor([&] { return scene.Count("INFO", "] size=5 - ok") >= kFiles; },
                                    std::chrono::seconds(300)))
      << scene.Count("INFO", "] size=5 - ok");
  ASSERT_TRUE(ListedSoFar(scene));
  const std::vector<std::string> errors = scene.Messages("ERROR");
  EXPECT_TRUE(errors.empty()) << errors.size() << " ERROR lines, the first: " << errors.front();
  EXPECT_EQ(0, scene.Count("WARN", " - not scanned")) << scene.Digest();
  EXPECT_EQ(0, scene.Count("WARN", "ProcessingError"));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);
}

INSTANTIATE_TEST_SUITE_P(NameForms, E2eAttackLoadTest,
                         ::testing::Values(test_support::NssNameForm::kBackslash,
                                           test_support::NssNameForm::kSlash),
                         test_support::NssNameFormTestName);

class E2eAttackReleasedTest : public ::testing::TestWithParam<test_support::NssNameForm> {};

// The user's directory of files not scanned where they are (hard links to
// one clean file) moved out of the excluded path, and back while the
// collector looks the files that came out up: a file that merely moved is
// no failure (no ERROR line, no ProcessingError action), none is scanned
// back under the excluded path, and root's infected file written next is
// quarantined.
TEST_P(E2eAttackReleasedTest, ADirectoryMovedOutOfTheExcludedPathAndBackCostsNoFailure) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.event_names = GetParam();
  options.config = {"Actions/Infected=quarantine", "NSS/ExcludedPaths=VOL1/ex"};
  E2eScene scene(options);
  constexpr int kLinks = 100;
  boost::filesystem::create_directories(scene.Backing("ex/s0"));
  scene.WriteBehind("ex/s0/f0", "clean");
  for (int i = 1; i < kLinks; ++i) {
    ASSERT_EQ(0, ::link(scene.Backing("ex/s0/f0").c_str(), scene.Backing("ex/s0/f" + std::to_string(i)).c_str()));
  }
  boost::filesystem::create_directories(scene.Backing("r"));
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  // The first lookup of what came out waits until the directory is back.
  scene.Nss().StallNext("files.cmd:idInfo");
  ASSERT_EQ(0, std::rename(scene.Vol("ex/s0").c_str(), scene.Vol("p0").c_str()));
  scene.Nss().WaitStalled(1);
  ASSERT_EQ(0, std::rename(scene.Vol("p0").c_str(), scene.Vol("ex/s0").c_str()));
  scene.Nss().Release();
  ASSERT_TRUE(ListedSoFar(scene)) << scene.Digest();

  scene.Write("r/evil.com", kEicar);
  EXPECT_TRUE(scene.WaitForMessage("WARN", Shown(scene, "r/evil.com") + " setting=Incurable action=quarantine"))
      << scene.Digest();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);
  EXPECT_EQ(0u, Errors(scene).size()) << scene.Digest();
  EXPECT_EQ(0, scene.Count("WARN", "setting=ProcessingError")) << scene.Digest();
  EXPECT_EQ(0, scene.Count("INFO", "size=5 - ok")) << scene.Digest();
}

INSTANTIATE_TEST_SUITE_P(NameForms, E2eAttackReleasedTest,
                         ::testing::Values(test_support::NssNameForm::kBackslash,
                                           test_support::NssNameForm::kSlash),
                         test_support::NssNameFormTestName);

}  // namespace
}  // namespace quvex
