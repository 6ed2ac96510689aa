// The check queue without workers: what it holds (a file waits at most once,
// in its first place, with its latest size and modifier), and that
// destroying it drops the requests still queued, naming the files still there.
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "base/qx_file_utils.h"
#include "base/qx_log_escape.h"
#include "base/support/log_capture.h"
#include "framework/threads_pool.h"
#include "nss/daemon/check_queue.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/request_origin.h"
#include "nss/policy/scanned_file.h"

namespace quvex {
namespace nss {
namespace {

request_t MakeRequest(const std::string& path) {
  return request_t(new CheckRequest(path, 1, ""), CheckRequest::deleter());
}

// The worker's side of the queue, played by the test: a pool that starts no
// thread, whose Pop on a queue holding requests takes one at once.
class TestWorker : public ThreadsPoolWithStopByCondition {
 public:
  explicit TestWorker(const check_queue_t& queue)
      : ThreadsPoolWithStopByCondition(0, queue->GetMutex(), queue->GetCondition()), m_queue(queue) {}

  // Takes the oldest request and holds it.
  void Take() { m_held.push_back(m_queue->Pop(*this)); }
  // Gives the request held longest back, as a worker told to stop does.
  void PutBack() {
    m_queue->PutBack(m_held.front());
    m_held.erase(m_held.begin());
  }
  const std::vector<request_t>& Held() const { return m_held; }
  request_t& Oldest() { return m_held.front(); }
  // Takes everything queued.
  std::vector<request_t> Drain() {
    std::vector<request_t> taken;
    while (m_queue->Size() != 0) taken.push_back(m_queue->Pop(*this));
    return taken;
  }

 protected:
  void MainInfiniteCycle() override {}

 private:
  check_queue_t m_queue;
  std::vector<request_t> m_held;
};

// "<path> <size> <modifier>" of each request.
std::vector<std::string> Shown(const std::vector<request_t>& requests) {
  std::vector<std::string> shown;
  for (const request_t& request : requests) {
    shown.push_back(request->m_filename + " " + std::to_string(request->m_size) + " " +
                    request->m_modifier);
  }
  return shown;
}

TEST(CheckQueue, AFileWaitsOnceInItsFirstPlaceWithItsLatestSizeAndModifier) {
  const struct {
    const char* name;
    // "push <path> <size> <modifier>", "take" or "put-back".
    std::vector<std::string> steps;
    std::vector<bool> queued;          // what each push returned
    std::vector<std::string> held;     // the requests the worker holds at the end
    std::vector<std::string> waiting;  // the queue's requests at the end, in order
  } cases[] = {
      {"a second push of a waiting file is merged into it",
       {"push /a 1 ann", "push /a 2 bob"},
       {true, false}, {}, {"/a 2 bob"}},
      {"the merged request keeps its place",
       {"push /a 1 u", "push /b 1 u", "push /a 3 v", "push /c 1 u"},
       {true, true, false, true}, {}, {"/a 3 v", "/b 1 u", "/c 1 u"}},
      {"a file a worker has taken is queued again, its taken request unchanged",
       {"push /a 1 u", "take", "push /a 2 v", "push /a 3 w"},
       {true, true, false}, {"/a 1 u"}, {"/a 3 w"}},
      {"a request put back goes first and takes later pushes of its file",
       {"push /a 1 u", "push /b 1 u", "take", "put-back", "push /a 2 v"},
       {true, true, false}, {}, {"/a 2 v", "/b 1 u"}},
      {"a request put back gives its place to its file's newer one",
       {"push /a 1 u", "push /b 1 u", "take", "push /c 1 u", "push /a 2 v", "put-back", "push /a 3 w"},
       {true, true, true, true, false}, {}, {"/a 3 w", "/b 1 u", "/c 1 u"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_queue_t queue = CheckQueue::Create();
    TestWorker worker(queue);
    std::vector<bool> queued;
    for (const std::string& step : c.steps) {
      std::istringstream words(step);
      std::string op, path, modifier;
      uint64_t size = 0;
      words >> op >> path >> size >> modifier;
      if (op == "push") {
        queued.push_back(
            queue->Push(request_t(new CheckRequest(path, size, modifier), CheckRequest::deleter())));
      } else if (op == "take") {
        worker.Take();
      } else {
        ASSERT_EQ("put-back", op);
        worker.PutBack();
      }
    }
    EXPECT_EQ(c.queued, queued);
    EXPECT_EQ(c.held, Shown(worker.Held()));
    EXPECT_EQ(c.waiting.size(), queue->Size());
    EXPECT_EQ(c.waiting, Shown(worker.Drain()));
  }
}

// The lease waiter hands a request back with its file open: that is one
// file, and whatever a later event names at the path may be another.
TEST(CheckQueue, ARequestPutBackWithItsFileOpenTakesNoOtherRequestOfItsPath) {
  test_support::ScratchDir dir;
  const std::string path = dir / "f";
  ASSERT_TRUE(base::SaveStringToFile(path, "x"));
  check_queue_t queue = CheckQueue::Create();
  TestWorker worker(queue);
  const auto push = [&](uint64_t size, const std::string& modifier) {
    return queue->Push(request_t(new CheckRequest(path, size, modifier), CheckRequest::deleter()));
  };
  ASSERT_TRUE(push(1, "u"));
  worker.Take();
  worker.Oldest()->m_file = std::make_shared<const ScannedFile>(path, ConfHolder());
  EXPECT_TRUE(push(2, "v"));
  worker.PutBack();
  EXPECT_FALSE(push(3, "w"));
  worker.Take();
  EXPECT_TRUE(worker.Oldest()->m_file);
  EXPECT_EQ((std::vector<std::string>{path + " 1 u"}), Shown(worker.Held()));
  EXPECT_FALSE(push(4, "x"));
  EXPECT_EQ((std::vector<std::string>{path + " 4 x"}), Shown(worker.Drain()));
}

// An origin that has seen its file's directory renamed: the file is now at
// `now`.
class MovedOrigin : public RequestOrigin {
 public:
  explicit MovedOrigin(std::string now) : m_now(std::move(now)) {}
  std::string CurrentPath(const CheckRequest&) const override { return m_now; }
  void FileGone(const request_t&) override {}

 private:
  const std::string m_now;
};

// A waiting request whose file a rename has taken elsewhere goes with it: a
// later push of its old path names another file, which waits by itself,
// behind it, and takes the path's later pushes. A request whose origin still
// places its file at its path merges them as before.
TEST(CheckQueue, AWaitingRequestMovedWithItsFileTakesNoPushOfItsOldPath) {
  check_queue_t queue = CheckQueue::Create();
  TestWorker worker(queue);
  const auto push = [&](const std::string& path, uint64_t size, const std::string& now) {
    const request_t request(new CheckRequest(path, size, "u"), CheckRequest::deleter());
    if (!now.empty()) request->m_origin = std::make_shared<MovedOrigin>(now);
    return queue->Push(request);
  };
  EXPECT_TRUE(push("/q/a", 1, "/q2/a"));
  EXPECT_TRUE(push("/q/b", 1, "/q/b"));
  EXPECT_TRUE(push("/q/a", 2, ""));  // a new file where the moved one was
  EXPECT_FALSE(push("/q/b", 3, ""));
  EXPECT_FALSE(push("/q/a", 4, ""));
  EXPECT_EQ((std::vector<std::string>{"/q/a 1 u", "/q/b 3 u", "/q/a 4 u"}), Shown(worker.Drain()));

  // Put back by a stopped worker, the moved request keeps its own place and
  // takes no other.
  EXPECT_TRUE(push("/q/a", 1, "/q2/a"));
  worker.Take();
  EXPECT_TRUE(push("/q/a", 2, ""));
  worker.PutBack();
  EXPECT_EQ((std::vector<std::string>{"/q/a 1 u", "/q/a 2 u"}), Shown(worker.Drain()));
}

// An origin of one followed file (`key`) that places it at its path.
class KeyedOrigin : public RequestOrigin {
 public:
  explicit KeyedOrigin(const void* key) : m_key(key) {}
  const void* FollowedKey() const override { return m_key; }
  void FileGone(const request_t&) override {}

 private:
  const void* const m_key;
};

// Two followed files that one path names one after the other (a rename put
// the second where the first waits): their requests wait apart, since a
// rename listed later may take the first away with its request. The
// requests of one file merge, with the later one's origin: its lookup found
// the file that stands at the path now, the one a worker is to open there.
TEST(CheckQueue, RequestsOfTwoFollowedFilesAtOnePathWaitApart) {
  check_queue_t queue = CheckQueue::Create();
  TestWorker worker(queue);
  const int first = 0;
  const int second = 0;
  std::vector<std::shared_ptr<RequestOrigin>> origins;
  const auto push = [&](uint64_t size, const void* key) {
    const request_t request(new CheckRequest("/p/sub/f", size, "u"), CheckRequest::deleter());
    origins.push_back(std::make_shared<KeyedOrigin>(key));
    request->m_origin = origins.back();
    return queue->Push(request);
  };
  EXPECT_TRUE(push(7, &first));
  EXPECT_FALSE(push(8, &first));
  EXPECT_TRUE(push(38, &second));
  EXPECT_FALSE(push(39, &second));
  const std::vector<request_t> taken = worker.Drain();
  EXPECT_EQ((std::vector<std::string>{"/p/sub/f 8 u", "/p/sub/f 39 u"}), Shown(taken));
  ASSERT_EQ(2u, taken.size());
  EXPECT_EQ(origins[1], taken[0]->m_origin);
  EXPECT_EQ(origins[3], taken[1]->m_origin);
}

// An origin that follows its file's renames until its collector goes, and
// then knows no more than the request's path.
class FollowingOrigin : public RequestOrigin {
 public:
  explicit FollowingOrigin(std::string now) : m_now(std::move(now)) {}
  std::string CurrentPath(const CheckRequest& request) const override {
    return m_following ? m_now : request.m_filename;
  }
  void FileGone(const request_t&) override {}
  void StopFollowing() { m_following = false; }

 private:
  const std::string m_now;
  bool m_following = true;
};

// A collector that goes leaves its requests where the renames it listed put
// their files: a worker takes them there, later pushes of the new path merge
// into them (unless that path waits by itself already), and the queue names
// them there when it goes, each path once.
TEST(CheckQueue, WaitingRequestsTakeThePathsWhereTheirFilesAreNowBeforeTheirOriginsStopFollowing) {
  test_support::SyslogCapture log;
  std::vector<std::shared_ptr<FollowingOrigin>> origins;
  {
    check_queue_t queue = CheckQueue::Create(std::chrono::milliseconds(0));
    TestWorker worker(queue);
    const auto push = [&](const std::string& path, uint64_t size, const std::string& now) {
      const request_t request(new CheckRequest(path, size, "u"), CheckRequest::deleter());
      if (!now.empty()) {
        origins.push_back(std::make_shared<FollowingOrigin>(now));
        request->m_origin = origins.back();
      }
      return queue->Push(request);
    };
    EXPECT_TRUE(push("/q/a", 1, "/q2/a"));
    EXPECT_TRUE(push("/q/b", 1, "/q2/b"));
    EXPECT_TRUE(push("/q2/b", 2, ""));  // queued by itself before
    EXPECT_TRUE(push("/q/c", 1, "/q/c"));
    queue->TakeCurrentPaths();
    for (const auto& origin : origins) origin->StopFollowing();
    EXPECT_FALSE(push("/q2/a", 3, ""));
    EXPECT_FALSE(push("/q2/b", 4, ""));
    EXPECT_TRUE(push("/q/a", 5, ""));
    worker.Take();
    EXPECT_EQ((std::vector<std::string>{"/q2/a 3 u"}), Shown(worker.Held()));
    worker.PutBack();
    EXPECT_EQ(5u, queue->Size());
  }
  std::vector<std::string> named;
  for (const std::string& text : log.Texts()) {
    const size_t at = text.find("[/");
    if (text.find("dropped from the queue") != std::string::npos) named.push_back(text.substr(at));
  }
  const char kDropped[] = " - not scanned: dropped from the queue at shutdown";
  // Two requests wait at /q2/b: what stands there is named once, with the
  // latest size.
  EXPECT_EQ((std::vector<std::string>{"[/q2/a] size=3" + std::string(kDropped),
                                      "[/q2/b] size=4" + std::string(kDropped),
                                      "[/q/c] size=1" + std::string(kDropped),
                                      "[/q/a] size=5" + std::string(kDropped)}),
            named);
}

// Their files' events are gone from NSS: each file left unscanned is named,
// unless it is gone by then and needs no scan.
TEST(CheckQueue, DestroyingItNamesTheQueuedFilesThatStillExist) {
  test_support::ScratchDir dir;
  const struct {
    std::string name;
    bool open;   // back from the lease waiter with its file open
    bool named;
  } cases[] = {
      {"kept", false, true},
      {"deleted", false, false},             // ENOENT
      {"file/under", false, false},          // ENOTDIR
      {"no-directory/under", false, false},  // ENOENT on the way
      {"opened-then-moved", true, true},     // still a file, elsewhere
      {"opened-then-deleted", true, false},
  };
  for (const char* name : {"kept", "deleted", "file", "opened-then-moved", "opened-then-deleted"}) {
    ASSERT_TRUE(base::SaveStringToFile(dir / name, "x"));
  }
  test_support::SyslogCapture log;
  std::vector<boost::weak_ptr<CheckRequest>> queued;
  {
    check_queue_t queue = CheckQueue::Create();
    for (const auto& c : cases) {
      request_t request = MakeRequest(dir / c.name);
      if (c.open) request->m_file = std::make_shared<const ScannedFile>(dir / c.name, ConfHolder());
      queued.push_back(request);
      queue->Push(request);
    }
    ASSERT_EQ(0, ::unlink((dir / "deleted").c_str()));
    ASSERT_EQ(0, ::rename((dir / "opened-then-moved").c_str(), (dir / "moved").c_str()));
    ASSERT_EQ(0, ::unlink((dir / "opened-then-deleted").c_str()));
    EXPECT_EQ(6u, queue->Size());
  }
  for (const auto& weak : queued) EXPECT_TRUE(weak.expired());
  for (const auto& c : cases) {
    const std::string shown = "[" + (dir / c.name) + "] size=1 - not scanned: ";
    EXPECT_EQ(c.named, log.HasLineEndingWith(shown + "dropped from the queue at shutdown")) << c.name;
    EXPECT_EQ(!c.named, log.HasLineEndingWith(shown + "gone before shutdown")) << c.name;
  }
}

// The lstats cost the volume's latency each and a user decides how many
// files wait: once the time for them is up, the rest of the files are named
// unchecked, gone or not, after one line that says so. A queue that shares
// the time of another has only what that one left.
TEST(CheckQueue, FilesLeftWhenTheTimeForTheExistenceChecksIsUpAreNamedUnchecked) {
  test_support::ScratchDir dir;
  ASSERT_TRUE(base::SaveStringToFile(dir / "kept", "x"));
  const check_queue_t no_time = CheckQueue::Create(std::chrono::milliseconds(0));
  struct {
    const char* name;
    check_queue_t queue;
  } cases[] = {
      {"its own time", CheckQueue::Create(std::chrono::milliseconds(0))},
      {"another's", CheckQueue::CreateSharingChecks(*no_time)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::SyslogCapture log;
    {
      const check_queue_t queue = std::move(c.queue);
      queue->Push(MakeRequest(dir / "kept"));
      queue->Push(MakeRequest(dir / "deleted"));
    }
    std::vector<std::string> lines;
    for (const std::string& text : log.Texts()) {
      if (text.find("dropped") != std::string::npos) lines.push_back(text);
    }
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find("no time left to check that the dropped files still exist: the next 2 "
                            "are named without it"))
        << lines[0];
    for (const std::string name : {"kept", "deleted"}) {
      EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                  return line.find("[" + (dir / name) +
                                   "] size=1 - not scanned: dropped from the queue at shutdown") !=
                         std::string::npos;
                }))
          << name;
    }
  }
}

// The lines of the dropped requests below `dir`, from their '[' on, in
// the order logged.
std::vector<std::string> NamedBelow(const test_support::SyslogCapture& log, const std::string& dir) {
  std::vector<std::string> named;
  for (const std::string& text : log.Texts()) {
    const size_t at = text.find("[" + dir);
    if (at != std::string::npos && text.find(" - not scanned: ") != std::string::npos) {
      named.push_back(text.substr(at));
    }
  }
  return named;
}

// The dropped files are asked about with one read of each directory they
// lie in: a name is found there as the bytes it is (a newline, a backslash,
// a name that another begins with), and a directory that is gone, or a
// file, holds none. Beneath a volume a link on the way is not followed and
// decides nothing: its files are named, whatever it leads to; elsewhere the
// path is taken as it stands. One line per request, in the queue's order.
TEST(CheckQueue, DroppedFilesAreToldApartByTheirNamesInTheirDirectories) {
  test_support::ScratchDir dir;
  for (const char* directory : {"mnt", "mnt/VOL", "mnt/VOL/d", "mnt/VOL/d/sub", "outside"}) {
    ASSERT_EQ(0, ::mkdir((dir / directory).c_str(), 0755));
  }
  for (const char* file : {"mnt/VOL/kept", "mnt/VOL/new\nline", "mnt/VOL/back\\slash", "mnt/VOL/d/f",
                           "mnt/VOL/file", "outside/f"}) {
    ASSERT_TRUE(base::SaveStringToFile(dir / file, "x"));
  }
  ASSERT_EQ(0, ::symlink((dir / "mnt/VOL/d").c_str(), (dir / "mnt/VOL/link").c_str()));
  ASSERT_EQ(0, ::symlink((dir / "outside").c_str(), (dir / "outlink").c_str()));
  const struct {
    const char* name;
    bool named;
  } cases[] = {
      {"mnt/VOL/d/deleted", false},   {"mnt/VOL/kept", true},
      {"mnt/VOL/d/sub", true},        {"mnt/VOL/new\nline", true},
      {"mnt/VOL/gone-dir/f", false},  {"mnt/VOL/kep", false},
      {"mnt/VOL/back\\slash", true}, {"mnt/VOL/link/absent", true},
      {"mnt/VOL/file/under", false},  {"mnt/VOL/back", false},
      {"mnt/VOL/link/f", true},       {"outlink/f", true},
      {"outlink/absent", false},      {"outside/f", true},
  };
  test_support::SyslogCapture log;
  std::vector<std::string> expected;
  {
    check_queue_t queue = CheckQueue::Create();
    queue->SetVolumesDirectory(dir / "mnt/");
    for (const auto& c : cases) {
      queue->Push(MakeRequest(dir / c.name));
      expected.push_back(base::ForDisplay("[" + (dir / c.name) + "] size=1 - not scanned: " +
                                          (c.named ? "dropped from the queue at shutdown"
                                                   : "gone before shutdown")));
    }
  }
  EXPECT_EQ(expected, NamedBelow(log, dir.Path()));
}

// A directory far larger than the dropped files in it is read no further
// than a lookup per file would cost: a name not among the entries read by
// then is looked up by itself, with the same answer.
TEST(CheckQueue, TheDroppedFilesOfALargeDirectoryAreLookedUpByThemselves) {
  test_support::ScratchDir dir;
  // Long names, a few hundred bytes' worth of entries each: 1000 of them
  // take several times what two calls read.
  const int kEntries = 1000;
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(base::SaveStringToFile(dir / (std::string(200, 'e') + std::to_string(i)), "x"));
  }
  // The entry the directory lists last: no read of two calls reaches it.
  std::string last;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(dir.Path().c_str()), ::closedir);
    ASSERT_TRUE(entries);
    while (const dirent* entry = ::readdir(entries.get())) last = entry->d_name;
  }
  test_support::SyslogCapture log;
  {
    check_queue_t queue = CheckQueue::Create();
    queue->Push(MakeRequest(dir / last));
    queue->Push(MakeRequest(dir / "e1"));
  }
  EXPECT_EQ((std::vector<std::string>{
                "[" + (dir / last) + "] size=1 - not scanned: dropped from the queue at shutdown",
                "[" + (dir / "e1") + "] size=1 - not scanned: gone before shutdown"}),
            NamedBelow(log, dir.Path()));
}

TEST(CheckQueue, DestroyingAnEmptyQueueLogsNothing) {
  test_support::SyslogCapture log;
  CheckQueue::Create().reset();
  for (const std::string& text : log.Texts()) {
    EXPECT_EQ(std::string::npos, text.find("dropped from the queue")) << text;
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
