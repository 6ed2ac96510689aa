// Daemonising inside the start-up load, each case in a fresh process of its
// own (only a process's first load may daemonise): the detached grandchild
// keeps loading from the agent, a failed step ends it with status 1, and
// neither a check-only start nor a reload forks, though a check takes the
// working directory a start would. A process whose parent is init stays the
// process it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "framework/command_line.h"
#include "framework/conf_loader.h"
#include "framework/daemonize.h"
#include "framework/process_exit.h"
#include "framework/support/conf_child_run.h"
#include "framework/support/conf_test_holder.h"
#include "protocols/support/agent_standin_process.h"

namespace quvex {
namespace {

using test_support::AgentStandinProcess;
using test_support::ConfChildRun;
using test_support::ConfTestAgentFile;
using test_support::ConfTestHolder;
using test_support::ReadWholeFile;
using test_support::ScratchDir;

typedef std::map<std::string, std::string> Report;

std::string Target(const std::string& link) {
  char buffer[256];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer));
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "?";
}

bool StartLoad(ConfLoader& loader, const std::string& agent) {
  return loader.Load(kDaemonConfigCode, "quvex-nss", ::getpid(), agent, 0,
                     nullptr, nullptr);
}

bool Reload(ConfLoader& loader) {
  return loader.Load(0, "", 0, "", 0, nullptr, nullptr);
}

void WriteAtOnce(const std::string& path, const std::string& text) {
  test_support::WriteWholeFile(path + ".part", text);
  std::rename((path + ".part").c_str(), path.c_str());
}

bool WaitForFile(const std::string& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The child's part: the start-up load daemonises; what returns from it is
// the grandchild. It reports what it finds, waits until the test has
// restarted the agent (so that its pool must connect anew) and loads twice
// more.
void LoadAndReportInChild() {
  base::Log.Configure((ConfChildRun::Arg("DIR") + "/child.log").c_str(),
                      "debug", "Daemon", false, false, "");
  ConfTestHolder holder;
  ConfLoader loader(&holder, 5);
  const bool first = StartLoad(loader, ConfChildRun::Arg("AGENT"));
  std::ostringstream report;
  char cwd[512] = "";
  report << "first=" << first << "\ndaemonized=" << IsDaemonized()
         << "\npid=" << ::getpid() << "\nsid=" << ::getsid(0)
         << "\npgid=" << ::getpgrp()
         << "\ntty=" << (::open("/dev/tty", O_RDWR) < 0 ? "none" : "open")
         << "\ncwd=" << ::getcwd(cwd, sizeof(cwd)) << "\nstdin="
         << Target("/proc/self/fd/0") << "\nstdout=" << Target("/proc/self/fd/1")
         << "\nstderr=" << Target("/proc/self/fd/2") << "\n";
  const std::string path = ConfChildRun::Arg("REPORT");
  WriteAtOnce(path + ".detached", report.str());
  const bool restarted = WaitForFile(ConfChildRun::Arg("DIR") + "/go");
  const bool second = Reload(loader);
  const bool third = Reload(loader);
  report << "restarted=" << restarted << "\nsecond=" << second
         << "\nthird=" << third << "\npid_after=" << ::getpid()
         << "\nvalidations=" << holder.m_validations << "\n";
  WriteAtOnce(path, report.str());
  FlushAndExit(0);
}

Report ReadReport(const std::string& path) {
  Report report;
  std::istringstream lines(ReadWholeFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      report[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return report;
}

// Makes this process the reaper of its orphaned descendants while it lives,
// so that the test sees how the parents of the forks ended.
class SubreaperScope {
 public:
  SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Reaps `count` processes (children, or orphans handed to this process),
// waiting up to 60 s; pid -> exit status (-1: not a normal exit).
std::map<pid_t, int> Reap(size_t count) {
  std::map<pid_t, int> ended;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ended.size() < count && std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      ended[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return ended;
}

class DaemonizeTest : public ::testing::Test {
 protected:
  std::string AgentFile(const std::string& extra) const {
    return ConfTestAgentFile(m_dir.Path(), m_dir / "child.log", extra);
  }

  ScratchDir m_dir;
};

TEST_F(DaemonizeTest, DetachedGrandchildKeepsLoadingFromTheAgent) {
  if (ConfChildRun::InChild()) LoadAndReportInChild();
  const std::string config = m_dir / "agent.conf";
  const std::vector<std::string> agent_args = {
      "--unix", m_dir / "agent.sock", "--config", config};
  test_support::WriteWholeFile(
      config,
      AgentFile("General/RunForeground=no\nGeneral/ChDir=" + m_dir.Path() + "\n"));
  std::unique_ptr<AgentStandinProcess> agent(
      new AgentStandinProcess("", agent_args));
  ASSERT_TRUE(agent->Started());
  const std::string report_path = m_dir / "report";
  std::map<pid_t, int> ended;
  pid_t child;
  {
    SubreaperScope reaper;
    child = ConfChildRun::Start({{"AGENT", "local:" + m_dir / "agent.sock"},
                                 {"DIR", m_dir.Path()},
                                 {"REPORT", report_path}},
                                m_dir / "out");
    ASSERT_GT(child, 0);
    const bool detached = WaitForFile(report_path + ".detached");
    const std::vector<std::string> start_records = agent->Records();
    agent.reset();  // the new agent takes over the socket path
    agent.reset(new AgentStandinProcess("", agent_args));
    test_support::WriteWholeFile(m_dir / "go", "");
    ended = Reap(3);
    ASSERT_TRUE(detached) << ReadWholeFile(m_dir / "out");
    ASSERT_EQ(1u, start_records.size());
    EXPECT_NE(std::string::npos,
              start_records[0].find(" pid=" + std::to_string(child) + " "));
  }
  // The process started, the parent of the second fork and the grandchild.
  ASSERT_EQ(3u, ended.size()) << ReadWholeFile(m_dir / "out");
  for (const auto& end : ended) EXPECT_EQ(0, end.second) << "pid " << end.first;
  EXPECT_EQ(0, ended[child]);

  Report report = ReadReport(report_path);
  const std::string pid = report["pid"];
  EXPECT_EQ("1", report["first"]);
  EXPECT_EQ("1", report["daemonized"]);
  EXPECT_NE(std::to_string(child), pid);
  EXPECT_EQ(1u, ended.count(std::stoi(pid)));
  // A session of its own, led by the parent that has gone: no controlling
  // terminal, and none can be acquired again.
  EXPECT_NE(std::to_string(::getsid(0)), report["sid"]);
  EXPECT_EQ(report["pgid"], report["sid"]);
  EXPECT_NE(pid, report["sid"]);
  EXPECT_EQ("none", report["tty"]);
  EXPECT_EQ(m_dir.Path(), report["cwd"]);
  EXPECT_EQ("/dev/null", report["stdin"]);
  EXPECT_EQ("/dev/null", report["stdout"]);
  EXPECT_EQ("/dev/null", report["stderr"]);
  // Loaded twice more, without forking again.
  EXPECT_EQ("1", report["second"]);
  EXPECT_EQ("1", report["third"]);
  EXPECT_EQ(pid, report["pid_after"]);
  EXPECT_EQ("3", report["validations"]);

  EXPECT_EQ("1", report["restarted"]);
  const std::vector<std::string> records = agent->Records();
  ASSERT_EQ(2u, records.size());
  EXPECT_NE(std::string::npos, records[0].find(" pid=" + pid + " code=1"));
  EXPECT_NE(std::string::npos, records[1].find(" pid=" + pid + " code=1"));
}

// The child's part of the cases whose load fails or must not fork: started
// in DIR, in check-only mode when MODE says so, it makes the start-up load
// and reports how it ended, which process it is and where it runs.
void LoadOnceInChild() {
  base::Log.Configure((ConfChildRun::Arg("DIR") + "/child.log").c_str(),
                      "debug", "Daemon", false, false, "");
  if (::chdir(ConfChildRun::Arg("DIR").c_str()) != 0) FlushAndExit(2);
  gCheckOnly = ConfChildRun::Arg("MODE") == "check-only";
  ConfTestHolder holder;
  ConfLoader loader(&holder, 5);
  std::string outcome;
  try {
    outcome = StartLoad(loader, ConfChildRun::Arg("AGENT")) ? "loaded" : "refused";
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  char cwd[512] = "";
  WriteAtOnce(ConfChildRun::Arg("REPORT"),
              "outcome=" + outcome + "\npid=" + std::to_string(::getpid()) +
                  "\ncwd=" + ::getcwd(cwd, sizeof(cwd)) + "\n");
  FlushAndExit(0);
}

// Runs LoadOnceInChild (in `mode`) against an agent serving `extra`; the
// processes that ended (expected: the child alone, as no load here may fork)
// and its report.
Report LoadOnce(const ScratchDir& dir, const std::string& extra, std::map<pid_t, int>* ended,
                pid_t* child, const std::string& mode = "start") {
  ::unlink((dir / "report").c_str());
  AgentStandinProcess agent(ConfTestAgentFile(dir.Path(), dir / "child.log", extra), {});
  EXPECT_TRUE(agent.Started());
  {
    SubreaperScope reaper;
    *child = ConfChildRun::Start({{"AGENT", "local:" + agent.SocketPath()},
                                  {"DIR", dir.Path()},
                                  {"MODE", mode},
                                  {"REPORT", dir / "report"}},
                                 dir / "out");
    EXPECT_GT(*child, 0);
    EXPECT_TRUE(WaitForFile(dir / "report")) << ReadWholeFile(dir / "out");
    *ended = Reap(1);
  }
  return ReadReport(dir / "report");
}

// The working directory is changed before the forks, where the rest of the
// configuration is checked: a General/ChDir that cannot be entered ends the
// process that was started, with status 1, and its caller sees it.
TEST_F(DaemonizeTest, FailedChDirEndsTheStartedProcessWithStatusOne) {
  if (ConfChildRun::InChild()) LoadOnceInChild();
  std::map<pid_t, int> ended;
  pid_t child = 0;
  AgentStandinProcess agent(
      AgentFile("General/RunForeground=no\nGeneral/ChDir=" + (m_dir / "gone") + "\n"), {});
  ASSERT_TRUE(agent.Started());
  {
    SubreaperScope reaper;
    child = ConfChildRun::Start({{"AGENT", "local:" + agent.SocketPath()},
                                 {"DIR", m_dir.Path()},
                                 {"REPORT", m_dir / "report"}},
                                m_dir / "out");
    ASSERT_GT(child, 0);
    ended = Reap(1);
  }
  ASSERT_EQ(1u, ended.size());
  EXPECT_EQ(1, ended[child]);
  const std::string refusal =
      "Wrong General/ChDir option '" + (m_dir / "gone") + "': No such file or directory";
  const std::string log = ReadWholeFile(m_dir / "child.log");
  EXPECT_NE(std::string::npos, log.find("ERROR " + refusal)) << log;
  EXPECT_NE(std::string::npos, log.find("FATAL chdir error:No such file or directory")) << log;
  // The caller is told which key and which directory, under the program's name.
  EXPECT_NE(std::string::npos, ReadWholeFile(m_dir / "out").find("\nquvex-nss: " + refusal + "\n"))
      << ReadWholeFile(m_dir / "out");
  EXPECT_EQ("", test_support::ReadWholeFile(m_dir / "report"));
}

// A check is asked before a start, so in check-only mode with RunForeground
// off it takes General/ChDir as the start would, without forking: a directory
// it cannot take is its verdict, and a relative base directory is checked
// from there. In the foreground General/ChDir is not used at all.
TEST_F(DaemonizeTest, ACheckTakesTheWorkingDirectoryOfADaemonisingStart) {
  if (ConfChildRun::InChild()) LoadOnceInChild();
  ASSERT_EQ(0, ::mkdir((m_dir / "stats").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((m_dir / "elsewhere").c_str(), 0755));
  const struct {
    const char* name;
    std::string mode;
    std::string extra;
    std::string outcome;
    std::string cwd;
  } cases[] = {
      {"check, no such directory", "check-only",
       "General/RunForeground=no\nGeneral/ChDir=" + (m_dir / "gone") + "\n",
       "Wrong General/ChDir option '" + (m_dir / "gone") + "': No such file or directory",
       m_dir.Path()},
      {"check, relative base directory", "check-only",
       "General/RunForeground=no\nGeneral/ChDir=" + (m_dir / "elsewhere") +
           "\nGeneral/BaseDir=stats\n",
       "Wrong General/BaseDir option 'stats/': Not a directory", m_dir / "elsewhere"},
      {"check", "check-only",
       "General/RunForeground=no\nGeneral/ChDir=" + (m_dir / "elsewhere") + "\n", "loaded",
       m_dir / "elsewhere"},
      {"start in the foreground, no such directory", "start",
       "General/ChDir=" + (m_dir / "gone") + "\n", "loaded", m_dir.Path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<pid_t, int> ended;
    pid_t child = 0;
    Report report = LoadOnce(m_dir, c.extra, &ended, &child, c.mode);
    EXPECT_EQ(c.outcome, report["outcome"]) << ReadWholeFile(m_dir / "out");
    EXPECT_EQ(c.cwd, report["cwd"]);
    EXPECT_EQ(std::to_string(child), report["pid"]);
    EXPECT_EQ(1u, ended.size());
    EXPECT_EQ(0, ended[child]);
  }
}

// Daemonising moves the process to General/ChDir, where every relative path
// of the configuration is then used: a relative General/BaseDir is checked
// there too, not in the directory the process was started in, which it
// leaves (the statistics files would go to the new directory, and the next
// reload would fail on the very value that was accepted). The refusal comes
// before the forks, in the process that was started.
TEST_F(DaemonizeTest, ARelativeBaseDirIsCheckedWhereTheDaemonRuns) {
  if (ConfChildRun::InChild()) LoadOnceInChild();
  ASSERT_EQ(0, ::mkdir((m_dir / "stats").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((m_dir / "elsewhere").c_str(), 0755));
  std::map<pid_t, int> ended;
  pid_t child = 0;
  Report report = LoadOnce(m_dir,
                           "General/RunForeground=no\nGeneral/ChDir=" + (m_dir / "elsewhere") +
                               "\nGeneral/BaseDir=stats\n",
                           &ended, &child);
  EXPECT_EQ("Wrong General/BaseDir option 'stats/': Not a directory", report["outcome"])
      << ReadWholeFile(m_dir / "out");
  EXPECT_EQ(std::to_string(child), report["pid"]);
  EXPECT_EQ(1u, ended.size());
  EXPECT_EQ(0, ended[child]);
}

// The forks wait for the whole configuration: one that a check after the
// General keys refuses (here the Logging keys) fails the load in the process
// that was started, whose standard error and status its caller sees, instead
// of in a detached grandchild whose standard error is /dev/null.
TEST_F(DaemonizeTest, AConfigurationRefusedAfterTheGeneralKeysFailsBeforeAnyFork) {
  if (ConfChildRun::InChild()) LoadOnceInChild();
  ASSERT_EQ(0, ::mkdir((m_dir / "elsewhere").c_str(), 0755));
  std::map<pid_t, int> ended;
  pid_t child = 0;
  Report report = LoadOnce(m_dir,
                           "General/RunForeground=no\nGeneral/ChDir=" + (m_dir / "elsewhere") +
                               "\nLogging/Level=loud\n",
                           &ended, &child);
  EXPECT_EQ("Error in level value loud. Use Quiet | Error | Alert | Info | Debug", report["outcome"])
      << ReadWholeFile(m_dir / "out");
  EXPECT_EQ(std::to_string(child), report["pid"]);
  EXPECT_EQ(1u, ended.size());
  EXPECT_EQ(0, ended[child]);
}

// The two loads that must not fork, each the first of a fresh process.
TEST_F(DaemonizeTest, CheckOnlyAndReloadsStayInTheProcess) {
  if (ConfChildRun::InChild()) {
    test_support::ConfLogGuard log_guard;
    test_support::SyslogCapture capture;
    const bool check_only = ConfChildRun::Arg("MODE") == "check-only";
    gCheckOnly = check_only;
    AgentStandinProcess agent(
        ConfTestAgentFile(m_dir.Path(), "syslog",
                          check_only ? "General/RunForeground=no\n" : ""),
        {});
    ASSERT_TRUE(agent.Started());
    const pid_t pid = ::getpid();
    ConfTestHolder holder;
    ConfLoader loader(&holder, 5);
    ASSERT_TRUE(StartLoad(loader, "local:" + agent.SocketPath()));
    if (!check_only) {
      test_support::WriteWholeFile(
          agent.ConfigPath(),
          ConfTestAgentFile(m_dir.Path(), "syslog", "General/RunForeground=no\n"));
      agent.Signal(SIGHUP);
      ASSERT_TRUE(agent.WaitForRecord("reload values="));
      ASSERT_TRUE(Reload(loader));
      EXPECT_FALSE(holder.m_run_foreground);
      EXPECT_TRUE(capture.HasLineEndingWith(
          "WARN General/RunForeground=no takes effect at the next start: a "
          "running process is not daemonised at a reload"));
    }
    EXPECT_EQ(pid, ::getpid());
    EXPECT_FALSE(IsDaemonized());
    return;
  }
  for (const char* mode : {"check-only", "reload"}) {
    SCOPED_TRACE(mode);
    const int status =
        ConfChildRun::Run({{"MODE", mode}}, m_dir / "out");
    EXPECT_EQ(0, status) << ReadWholeFile(m_dir / "out");
  }
}

// Runs `body` in a process whose parent is init: the grandchild of a new
// PID namespace, whose init (the child) reaps whatever ends in it. The
// status of the child: body's exit status, 77 when no namespace can be made.
int RunUnderInit(void (*body)(const std::string&), const std::string& dir) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    const pid_t init = ::fork();
    if (init == 0) {
      const pid_t worker = ::fork();
      if (worker == 0) {
        body(dir);
        ::_exit(0);
      }
      int status = 0;
      int worker_status = 1;
      for (pid_t ended; (ended = ::wait(&status)) > 0;) {
        if (ended == worker) worker_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      }
      ::_exit(worker_status);
    }
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process under init: what it is before and after SetDaemon. Its
// standard output is a file of its own, so that "not redirected" can be told
// from the /dev/null a daemonising start gives: a test program run with its
// output discarded has /dev/null there from the start.
void DaemoniseUnderInit(const std::string& dir) {
  const int output = ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (output < 0 || ::dup2(output, STDOUT_FILENO) < 0) FlushAndExit(2);
  ::close(output);
  std::ostringstream report;
  report << "ppid=" << ::getppid() << "\npid_before=" << ::getpid()
         << "\nsid_before=" << ::getsid(0) << "\nstdout_before=" << Target("/proc/self/fd/1")
         << "\n";
  char cwd[512] = "";
  const std::string cwd_before = ::getcwd(cwd, sizeof(cwd));
  SetDaemon(dir, nullptr);
  report << "pid_after=" << ::getpid() << "\nsid_after=" << ::getsid(0)
         << "\nstdout_after=" << Target("/proc/self/fd/1")
         << "\ncwd_kept=" << (cwd_before == ::getcwd(cwd, sizeof(cwd)))
         << "\ndaemonized=" << IsDaemonized() << "\n";
  WriteAtOnce(dir + "/report", report.str());
  FlushAndExit(0);
}

TEST_F(DaemonizeTest, AProcessUnderInitIsNeitherForkedNorRedirected) {
  const int status = RunUnderInit(&DaemoniseUnderInit, m_dir.Path());
  if (status == 77) GTEST_SKIP() << "no PID namespace can be made here";
  ASSERT_EQ(0, status);
  Report report = ReadReport(m_dir / "report");
  EXPECT_EQ("1", report["ppid"]);
  EXPECT_EQ(report["pid_before"], report["pid_after"]);
  EXPECT_EQ(report["sid_before"], report["sid_after"]);
  EXPECT_EQ(m_dir / "stdout", report["stdout_before"]);
  EXPECT_EQ(report["stdout_before"], report["stdout_after"]);
  EXPECT_EQ("1", report["cwd_kept"]);
  EXPECT_EQ("1", report["daemonized"]);
}

}  // namespace
}  // namespace quvex
