// ConfChildRun: the current test in a fresh process of the test program.
#include "framework/support/conf_child_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

// Needed to copy the parent's environment into the child.
extern char** environ;

namespace quvex {
namespace test_support {

namespace {

// The prefix match on this mark also drops inherited QX_CONF_CHILD_ arguments, so a child sees
// only the arguments its own parent passed.
const char kChildMark[] = "QX_CONF_CHILD";
const char kArgPrefix[] = "QX_CONF_CHILD_";
const char kTempRootVariable[] = "TMPDIR=";

// The directory of the child's output: the caller's scratch directory.
std::string ChildTempRoot(const std::string& output_path) {
  // "/tmp/a/out.txt" gives "/tmp/a", "/out.txt" gives "/", and "out.txt" gives ".".
  const std::string::size_type slash = output_path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : output_path.substr(0, slash);
}

}  // namespace

// True whenever the mark is set, whatever its value.
bool ConfChildRun::InChild() { return std::getenv(kChildMark) != nullptr; }

std::string ConfChildRun::Arg(const std::string& name) {
  const char* value = std::getenv((kArgPrefix + name).c_str());
  // An unset argument and one set to an empty string both give "".
  return value != nullptr ? value : "";
}

pid_t ConfChildRun::Start(const Args& args, const std::string& output_path) {
  const ::testing::TestInfo* test =
      ::testing::UnitTest::GetInstance()->current_test_info();
  // Reruns the same executable, limited to the current test; this must be called from inside a
  // running test, because current_test_info is used without a check.
  std::vector<std::string> argv_text = {
      "/proc/self/exe", std::string("--gtest_filter=") +
                            test->test_suite_name() + "." + test->name()};
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, kChildMark, sizeof(kChildMark) - 1) != 0 &&
        std::strncmp(*entry, kTempRootVariable, sizeof(kTempRootVariable) - 1) != 0) {
      env_text.push_back(*entry);
    }
  }
  env_text.push_back(std::string(kChildMark) + "=1");
  env_text.push_back(kTempRootVariable + ChildTempRoot(output_path));
  for (const auto& arg : args) {
    env_text.push_back(kArgPrefix + arg.first + "=" + arg.second);
  }
  std::vector<char*> argv;
  // The pointers point into argv_text and env_text, which are not resized afterwards and stay
  // alive until the spawn.
  for (std::string& text : argv_text) argv.push_back(&text[0]);
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& text : env_text) envp.push_back(&text[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, standard output truncates the output file, and standard error
  // duplicates it, so both streams land in one file.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr,
                                    argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno, hence strerror(spawned).
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start the test program again: "
                  << std::strerror(spawned);
    return -1;
  }
  return pid;
}

int ConfChildRun::Wait(pid_t pid) {
  if (pid <= 0) return -1;
  // Polls every 10 ms for at most 60 s.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A timeout (done == 0) or a waitpid error (-1) kills and reaps the child and reports -1.
  if (done != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  // A child ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ConfChildRun::Run(const Args& args, const std::string& output_path) {
  // A failed Start returns -1, which Wait turns into -1 without waiting.
  return Wait(Start(args, output_path));
}

}  // namespace test_support
}  // namespace quvex
