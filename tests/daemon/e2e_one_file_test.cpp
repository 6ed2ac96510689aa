// The daemon as a process, end to end: one file through the NSS file events,
// the queue, a check worker and the stand-in quvexd; start-up, check-only
// mode and failed starts; the test collector over a directory.
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "daemon/support/collect_nss.h"
#include "daemon/support/e2e_scene.h"

namespace quvex {
namespace {

using test_support::E2eScene;

// One request of the stand-in NSS's log as "<where> <operation> [<epoch>]",
// or "<where> idInfo <path>" for a modifier lookup.
std::vector<std::string> Operations(const test_support::NssStandin& nss) {
  static const std::regex event("<fileEventList><(\\w+)(?: epochNumber=\"([^\"]*)\")?/>");
  static const std::regex lookup("<fileName>(.*)</fileName><typeOfInfo><idInfo/>");
  std::vector<std::string> operations;
  for (const test_support::LoggedRequest& request : nss.Requests()) {
    std::smatch found;
    if (std::regex_search(request.text, found, event)) {
      operations.push_back(request.where + " " + found[1].str() +
                           (found[2].matched ? " " + found[2].str() : ""));
    } else if (std::regex_search(request.text, found, lookup)) {
      operations.push_back(request.where + " idInfo " + found[1].str());
    } else {
      operations.push_back(request.where + " ?");
    }
  }
  return operations;
}

TEST(E2eOneFileTest, ACleanFileThroughEverythingInTheRequestOrderOfNss) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene scene;
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  EXPECT_EQ(1, scene.Count("INFO", "Quvex (R) NSS v6.0.2.2 started. 2/2 threads in pool. "
                                   "Requests in queue=0."));

  scene.Write("a.txt", "clean");
  ASSERT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol("a.txt") + "] size=5 - ok"));
  daemon->Signal(SIGTERM);
  const test_support::E2eExit end = daemon->Wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(0, end.code);
  EXPECT_EQ("Shutdown", scene.Messages("INFO").back());

  // quvexd was asked once, for the path alone (it reads the file itself over
  // a UNIX-domain socket), and never to cure.
  EXPECT_EQ(std::vector<std::string>{scene.Vol("a.txt")}, scene.ScanRequests());

  // Creation of the volume, then passes: each closes the current epoch by
  // opening a new one, lists the closed one (looking up the modifier of every
  // file it names) and removes it; the volume's last epoch is removed at
  // shutdown. Nothing is left at NSS.
  const std::vector<std::string> ops = Operations(scene.Nss());
  ASSERT_GE(ops.size(), 8u);
  EXPECT_EQ("VOL1 listEpochs", ops[0]);
  EXPECT_EQ("VOL1 resetEventList", ops[1]);
  EXPECT_EQ("VOL1 startEventEpoch", ops[2]);
  const std::regex pass_start("VOL1 changeEventEpoch (.+)");
  std::string previous;
  int lookups = 0;
  size_t i = 3;
  while (i < ops.size()) {
    std::smatch found;
    if (!std::regex_match(ops[i], found, pass_start)) break;
    const std::string epoch = found[1].str();
    EXPECT_NE(previous, epoch);
    ASSERT_LT(i + 2, ops.size());
    EXPECT_EQ("VOL1 listFileEvents " + epoch, ops[i + 1]);
    i += 2;
    while (i < ops.size() && ops[i] == "files.cmd idInfo " + scene.Vol("a.txt")) {
      ++lookups;
      ++i;
    }
    ASSERT_LT(i, ops.size());
    EXPECT_EQ("VOL1 removeEventEpoch " + epoch, ops[i]);
    ++i;
    previous = epoch;
  }
  EXPECT_GE(lookups, 1);
  ASSERT_EQ(i + 1, ops.size()) << ops[i];
  EXPECT_TRUE(std::regex_match(ops[i], std::regex("VOL1 removeEventEpoch .+")));
  EXPECT_NE("VOL1 removeEventEpoch " + previous, ops[i]);
  EXPECT_EQ("", scene.Nss().CurrentEpoch("VOL1"));
  EXPECT_TRUE(scene.Nss().ClosedEpochs("VOL1").empty());
}

// Started with descriptor 2 closed, as a careless monitor may, and with the
// log's console copy on: that copy goes to descriptor 2, which no file or
// socket of the daemon may take over (a scan connection, a quarantine copy).
TEST(E2eOneFileTest, AClosedStandardErrorIsTakenByNothingTheDaemonOpens) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.config = {"Logging/PrintToConsole=yes"};
  options.standard_error_closed = true;
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  scene.Write("a.txt", "clean");
  scene.Write("b.txt", "clean too");
  ASSERT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol("a.txt") + "] size=5 - ok")) << scene.Digest();
  ASSERT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol("b.txt") + "] size=9 - ok")) << scene.Digest();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);
  EXPECT_EQ(0, scene.Count("ERROR", "")) << scene.Digest();
}

// SIGUSR1: the pool's thread statistics and one file per quvexd session,
// directly inside General/BaseDir.
TEST(E2eOneFileTest, PoolStatisticsOnSigusr1) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.config = {"NSS/CheckPoolOptions=2-20,stat=yes"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  scene.Write("a.txt", "clean");
  ASSERT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol("a.txt") + "] size=5 - ok"));
  daemon->Signal(SIGUSR1);
  const std::string threads = scene.BaseDir() + "/nss_thr.txt";
  const std::string session = scene.BaseDir() + "//quvexd_client_server_session0.txt";
  EXPECT_TRUE(test_support::E2eWaitFor([&] {
    return boost::filesystem::exists(threads) && boost::filesystem::exists(session);
  })) << scene.Digest();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);
  EXPECT_FALSE(test_support::ReadWholeFile(threads).empty());
}

// Check-only runs the start-up up to the initialisation (the volumes' tests
// and the quvexd connections included) and reports on the standard streams,
// a failed check with status 1; a failed start logs why, copies the reason to
// standard error and still ends with status 0, without a start byte.
TEST(E2eOneFileTest, CheckOnlyAndFailedStarts) {
  QX_SKIP_WITHOUT_FUSE();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> config;
    int status;
    std::string stdout_text;
    std::string verdict;  // on standard error, after the reason's line
    std::string fatal;
  } cases[] = {
      // Check-only waits 1 s for the agent unless told otherwise: more for a
      // loaded machine.
      {"good options", {"--check-only", "-t", "20"}, {}, {}, 0, "Options OK\n", "", ""},
      {"bad quvexd entry", {"--check-only", "-t", "20"}, {}, {"DaemonCommunication/Address=local:/q 101"}, 1,
       "", "Options ERROR\n", "in main cycle: error in program initializing: "},
      {"no such volume", {"--check-only", "-t", "20"}, {}, {"NSS/ProtectedVolumes=VOL9"}, 1, "",
       "Options ERROR\n",
       "in main cycle: error in program initializing: wrong NSSVolumesMountDir or "
       "ProtectedVolumes: ["},
      {"unknown collector", {}, {"QX_COLLECT_SERVICE=bogus"}, {}, 0, "", "",
       "in main cycle: unknown CollectService name: bogus"},
      {"bad pool settings", {}, {}, {"NSS/CheckPoolOptions=2-1"}, 0, "", "",
       "in main cycle: error in program initializing: wrong max threads number in '2-1'"},
      // General/ChDir is the working directory of a daemon that detaches only.
      {"no working directory, in the foreground", {"--check-only", "-t", "20"}, {},
       {"General/ChDir=/nonexistent-quvex-dir"}, 0, "Options OK\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2eScene::Options options;
    options.config = c.config;
    E2eScene scene(options);
    auto daemon = scene.Start(c.args, c.env);
    const test_support::E2eExit end = daemon->Wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(c.status, end.code);
    EXPECT_EQ(c.stdout_text, daemon->Stdout());
    const std::string errors = test_support::ReadWholeFile(scene.StderrPath());
    const std::vector<std::string> fatal = scene.Messages("FATAL");
    if (c.fatal.empty()) {
      EXPECT_TRUE(fatal.empty()) << fatal.front();
      EXPECT_EQ(c.verdict, errors);
    } else {
      ASSERT_EQ(1u, fatal.size());
      EXPECT_EQ(0u, fatal[0].find(c.fatal)) << fatal[0];
      EXPECT_EQ("quvex-nss: FATAL " + fatal[0] + "\n" + c.verdict, errors);
    }
    // No worker ever ran, no banner was logged; whatever epoch was started
    // is gone again.
    EXPECT_EQ(0, scene.Count("INFO", "threads in pool"));
    EXPECT_EQ(0, scene.Count("DEBUG", "Start processing request"));
    EXPECT_EQ("", scene.Nss().CurrentEpoch("VOL1"));
    EXPECT_EQ("Shutdown", scene.Messages("INFO").back());
  }
}

// The commonest mistakes in a configuration fail the load with the same
// FATAL line as an agent that does not answer; the lines that say why come
// before it on standard error. An unknown key and a bad value stop the load
// before the Logging keys apply, so the log is still syslog, which may reach
// nobody (this machine may have no /dev/log at all): standard error is then
// the only place that names the key.
TEST(E2eOneFileTest, ARefusedConfigurationNamesItsReasonOnStandardError) {
  QX_SKIP_WITHOUT_FUSE();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> config;  // {base} stands for General/BaseDir
    int status;
    std::vector<std::string> stderr;  // LinesMatch; {agent}, {base} as above
  } cases[] = {
      {"unknown key, check-only", {"--check-only", "-t", "20"}, {"NSS/Bogus=1"}, 1,
       {"quvex-nss: ERROR unknown variable name NSS/Bogus",
        "quvex-nss: FATAL in main cycle: error in reading conf from {agent}", "Options ERROR"}},
      {"bad boolean, start", {}, {"Notifications/SendMail=perhaps"}, 0,
       {"quvex-nss: WARN Wrong value [perhaps] in bool variable Notifications/SendMail",
        "quvex-nss: FATAL in main cycle: error in reading conf from {agent}"}},
      {"no mail template, start", {}, {"Notifications/Templates={base}"}, 0,
       {"quvex-nss: ERROR can`t load file \"{base}/email.templ\"*",
        "quvex-nss: ERROR Can`t load template e-mail file \"{base}/email.templ\"",
        "quvex-nss: FATAL in main cycle: error in reading conf from {agent}"}},
      // Every key is checked before the daemon detaches.
      {"no mail template, in the background", {},
       {"General/RunForeground=no", "Notifications/Templates={base}"}, 0,
       {"quvex-nss: ERROR can`t load file \"{base}/email.templ\"*",
        "quvex-nss: ERROR Can`t load template e-mail file \"{base}/email.templ\"",
        "quvex-nss: FATAL in main cycle: error in reading conf from {agent}"}},
      // A working directory that a detaching start cannot take ends it with
      // status 1, and fails the check before it.
      {"no working directory, in the background", {},
       {"General/RunForeground=no", "General/ChDir={base}/gone"}, 1,
       {"quvex-nss: Wrong General/ChDir option '{base}/gone': No such file or directory"}},
      {"no working directory, check-only in the background", {"--check-only", "-t", "20"},
       {"General/RunForeground=no", "General/ChDir={base}/gone"}, 1,
       {"quvex-nss: FATAL in main cycle: Wrong General/ChDir option '{base}/gone': No such file or "
        "directory",
        "Options ERROR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2eScene::Options options;
    E2eScene scene(options);
    const auto fill = [&scene](std::string text) {
      for (const auto& [mark, value] :
           {std::make_pair(std::string("{agent}"), "local:" + scene.Agent().SocketPath()),
            std::make_pair(std::string("{base}"), scene.BaseDir())}) {
        for (std::string::size_type at; (at = text.find(mark)) != std::string::npos;) {
          text.replace(at, mark.size(), value);
        }
      }
      return text;
    };
    std::vector<std::string> config;
    for (const std::string& line : c.config) config.push_back(fill(line));
    scene.ChangeConfig(config);
    auto daemon = scene.Start(c.args);
    const test_support::E2eExit end = daemon->Wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(c.status, end.code);
    EXPECT_EQ("", daemon->Stdout());
    std::vector<std::string> expected;
    for (const std::string& line : c.stderr) expected.push_back(fill(line));
    EXPECT_TRUE(test_support::LinesMatch(expected, test_support::ReadWholeFile(scene.StderrPath())));
  }
}

// An administrator checks a configuration while the daemon runs. The check
// may look at NSS's epochs but must change none of them: a reset or an epoch
// of its own would cost the running daemon the events it has not listed yet,
// and those files would never be scanned.
TEST(E2eOneFileTest, ACheckBesideTheRunningDaemonLeavesItsFileEventsAlone) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene scene;
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  // Held still, the daemon has the file's event in its current epoch, and
  // every request NSS sees meanwhile is the check's.
  daemon->Signal(SIGSTOP);
  scene.Write("a.txt", "clean");
  const std::size_t before = Operations(scene.Nss()).size();
  {
    auto check = scene.Start({"--check-only"});
    const test_support::E2eExit end = check->Wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ("Options OK\n", check->Stdout());
  }
  const std::vector<std::string> operations = Operations(scene.Nss());
  EXPECT_EQ(std::vector<std::string>{"VOL1 listEpochs"},
            std::vector<std::string>(operations.begin() + before, operations.end()));
  daemon->Signal(SIGCONT);
  EXPECT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol("a.txt") + "] size=5 - ok"))
      << scene.Digest();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);
}

// The development collector queues every file of its directory at each pass;
// here the directory is the volume, whose file events nobody follows.
TEST(E2eOneFileTest, TheTestCollectorOverADirectory) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.config = {"Actions/Infected=quarantine", "Actions/Incurable=remove"};
  E2eScene scene(options);
  scene.Write("clean.txt", "clean");
  scene.Write("eicar.com", test_support::kE2eEicar);
  auto daemon = scene.Start({}, {"QX_COLLECT_SERVICE=test", "QX_CHECK_DIR=" + scene.Vol("")});
  ASSERT_TRUE(daemon->Started()) << scene.Digest();
  ASSERT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol("clean.txt") + "] size=5 - ok", 2));
  ASSERT_TRUE(scene.WaitForMessage(
      "WARN", "[" + scene.Vol("eicar.com") + "] size=68 setting=Incurable action=remove"))
      << scene.Digest();
  EXPECT_FALSE(boost::filesystem::exists(scene.Vol("eicar.com")));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);
  for (const test_support::LoggedRequest& request : scene.Nss().Requests()) {
    EXPECT_EQ("files.cmd", request.where) << request.text;
  }
}

}  // namespace
}  // namespace quvex
