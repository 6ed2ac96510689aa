// Log channels under threads: whole lines while the output switches, and
// logging from threads that are never joined while the process exits.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_log.h"
#include "base/qx_ndc.h"
#include "base/support/log_capture.h"

namespace quvex {
namespace base {
namespace {

using test_support::ReadWholeFile;
using test_support::ScratchDir;
using test_support::SplitLines;
using test_support::SyslogCapture;

// Skips the characters of s from *at on that `accept` takes; true when at
// least one was there.
bool SkipAll(const std::string& s, size_t* at, int (*accept)(int)) {
  const size_t start = *at;
  while (*at < s.size() && accept(static_cast<unsigned char>(s[*at]))) ++*at;
  return *at > start;
}

bool Skip(const std::string& s, size_t* at, const std::string& text) {
  if (s.compare(*at, text.size(), text) != 0) return false;
  *at += text.size();
  return true;
}

// "[<tid>] w<i>[x] INFO ctx<i> msg-<i>-<n> end", the only form written here.
bool IsWholeLine(const std::string& s) {
  size_t at = 0;
  if (!Skip(s, &at, "[") || !SkipAll(s, &at, isdigit) || !Skip(s, &at, "] w") ||
      !SkipAll(s, &at, isdigit)) {
    return false;
  }
  Skip(s, &at, "x");
  return Skip(s, &at, " INFO ctx") && SkipAll(s, &at, isdigit) &&
         Skip(s, &at, " msg-") && SkipAll(s, &at, isdigit) && Skip(s, &at, "-") &&
         SkipAll(s, &at, isdigit) && Skip(s, &at, " end") && at == s.size();
}

TEST(LogConcurrencyTest, EveryLineArrivesWholeWhileTheOutputSwitches) {
  ScratchDir dir;
  const std::string files[] = {dir / "a.log", dir / "b.log"};
  SyslogCapture capture;
  const int kThreads = 4;
  const int kLinesPerThread = 400;

  std::vector<std::unique_ptr<LogClass>> channels;
  for (int i = 0; i < kThreads; ++i) {
    channels.emplace_back(new LogClass("w" + std::to_string(i)));
  }
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    writers.emplace_back([&, i] {
      QxNDC context("ctx" + std::to_string(i));
      for (int n = 0; n < kLinesPerThread; ++n) {
        const std::string text =
            "msg-" + std::to_string(i) + "-" + std::to_string(n) + " end";
        channels[i]->Write(kLogInfo, text.c_str());
      }
      ++finished;
    });
  }
  // Switch the shared output and the channels' settings while they write;
  // bounded, and at least a few rounds even when the writers are quick.
  for (int round = 0; round < 200 && (finished < kThreads || round < 6); ++round) {
    const int pick = round % 3;
    const char* target = pick == 2 ? "syslog" : files[pick].c_str();
    Log.SetTarget(target, kLogDebug, kLogDefaultFacility, false, false, "");
    channels[round % kThreads]->SetName(round % 2 ? "w" + std::to_string(round % kThreads) + "x"
                                                  : "w" + std::to_string(round % kThreads));
    channels[(round + 1) % kThreads]->SetLevel(kLogDebug);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& t : writers) t.join();
  Log.SetTarget(nullptr, kLogDebug, kLogDefaultFacility, false, false, "");

  size_t total = 0;
  for (const std::string& file : files) {
    for (const std::string& line : SplitLines(ReadWholeFile(file))) {
      const size_t stamp = test_support::StampLength(line);
      EXPECT_NE(0u, stamp) << line;
      EXPECT_TRUE(IsWholeLine(line.substr(stamp))) << line;
      ++total;
    }
  }
  for (const std::string& text : capture.Texts()) {
    EXPECT_TRUE(IsWholeLine(text)) << text;
    ++total;
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kLinesPerThread), total);
}

TEST(LogConcurrencyTest, ThreadsNeverJoinedMayLogWhileTheProcessExits) {
  // "fast" forks at this point, so the child writes into this test's
  // directory (only this thread exists here; the threads start in the child).
  ::testing::FLAGS_gtest_death_test_style = "fast";
  ScratchDir dir;
  const std::string file = dir / "exit.log";
  EXPECT_EXIT(
      {
        Log.SetTarget(file.c_str(), kLogDebug, kLogDefaultFacility, false, false, "");
        std::atomic<int> started{0};
        for (int i = 0; i < 4; ++i) {
          std::thread([&started, i] {
            ++started;
            for (;;) {
              Log.Write(kLogInfo, "still logging");
              IpcLog().Write(kLogDebug, "ipc too");
              QxNDC context("t" + std::to_string(i));
            }
          }).detach();
        }
        while (started < 4) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        exit(0);  // static destructors run while the threads keep logging
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(SplitLines(ReadWholeFile(file)).empty());
}

}  // namespace
}  // namespace base
}  // namespace quvex
