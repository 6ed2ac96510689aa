// Test-held leases and the kernel's lease-break time.
#include "base/support/held_lease.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "base/support/log_capture.h"

namespace quvex {
namespace test_support {

namespace {

const char kBreakTimeFile[] = "/proc/sys/fs/lease-break-time";
const char kBreakTimeLock[] = "/tmp/quvex-tests-lease-break-time.lock";

base::Descriptor LockBreakTime() {
  base::Descriptor lock(open(kBreakTimeLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  int locked;
  // flock blocks until the LeaseBreakTime of another test process closes its lock; EINTR is
  // retried, and an invalid descriptor counts as a failure.
  do {
    locked = lock.IsValid() ? flock(lock.Get(), LOCK_EX) : -1;
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) throw std::runtime_error(std::string("cannot lock ") + kBreakTimeLock);
  return lock;
}

// How /proc/locks names a file: "<major>:<minor>:<inode>", the device
// numbers in hex.
std::string LockName(const struct stat& file) {
  char name[64];
  // Device numbers in hex and the inode in decimal: device 8:1, inode 1234 gives "08:01:1234".
  snprintf(name, sizeof name, "%02x:%02x:%lu", major(file.st_dev), minor(file.st_dev),
           static_cast<unsigned long>(file.st_ino));
  return name;
}

}  // namespace

LeaseBreakTime::LeaseBreakTime(int seconds)
    : m_lock(LockBreakTime()), m_before(ReadWholeFile(kBreakTimeFile)) {
  if (m_before.empty()) throw std::runtime_error(std::string("cannot read ") + kBreakTimeFile);
  WriteWholeFile(kBreakTimeFile, std::to_string(seconds) + "\n");
  // WriteWholeFile reports nothing, so the value is read back; the earlier value is written back
  // before throwing because a destructor never runs for a constructor that throws.
  if (ReadWholeFile(kBreakTimeFile) != std::to_string(seconds) + "\n") {
    WriteWholeFile(kBreakTimeFile, m_before);
    throw std::runtime_error(std::string("cannot set ") + kBreakTimeFile);
  }
}

// Members are destroyed after this body, so the earlier value is back in place before m_lock lets
// the next process in.
LeaseBreakTime::~LeaseBreakTime() { WriteWholeFile(kBreakTimeFile, m_before); }

HeldLeases::HeldLeases() {
  // SIGIO's default action ends the process; ignoring it keeps the test running when the kernel
  // signals a lease break.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGIO, &ignore, &m_sigio_before);
}

HeldLeases::~HeldLeases() {
  Release();
  sigaction(SIGIO, &m_sigio_before, nullptr);
}

bool HeldLeases::Take(const std::string& path, int type) {
  base::Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The lease lasts only while its descriptor is open, so it is kept in m_files; a second Take of
  // the same path replaces the stored descriptor.
  if (!file.IsValid() || fcntl(file.Get(), F_SETLEASE, type) != 0) return false;
  m_files[path] = std::move(file);
  return true;
}

int HeldLeases::Type(const std::string& path) const {
  const auto held = m_files.find(path);
  // F_UNLCK also stands for a path that was never taken.
  return held == m_files.end() ? F_UNLCK : fcntl(held->second.Get(), F_GETLEASE);
}

bool HeldLeases::HoldsReadersOff(const std::string& path) const {
  const base::Descriptor reader(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // errno is looked at only when the open failed; EWOULDBLOCK is what a non-blocking open gets
  // while a lease break is pending.
  return !reader.IsValid() && errno == EWOULDBLOCK;
}

bool HeldLeases::HasWaitingOpener(const std::string& path) const {
  struct stat file;
  if (stat(path.c_str(), &file) != 0) return false;
  // The requests a lease blocks follow it under its number, as
  // "<number>: -> LEASE ...".
  const std::string name = LockName(file);
  // Remembers the number of the last LEASE line naming the file; a later "->" line under that
  // number is a blocked open, e.g. "12: LEASE ... 08:01:1234 ..." followed by "12: -> LEASE ..."
  // returns true.
  std::istringstream locks(ReadWholeFile("/proc/locks"));
  std::string line;
  std::string lease;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number;
    std::string kind;
    fields >> number >> kind;
    if (kind == "->") {
      if (number == lease) return true;
    } else if (kind == "LEASE" && (line + " ").find(" " + name + " ") != std::string::npos) {
      lease = number;
    }
  }
  return false;
}


std::set<std::string> HeldLeases::Breaking() const {
  // A lease's line: "<n>: LEASE  BREAKING  READ  <pid> <file> <start> <end>".
  std::map<std::string, std::string> by_id;
  for (const auto& [path, file] : m_files) {
    struct stat status;
    if (fstat(file.Get(), &status) != 0) continue;
    // Maps each held file's /proc/locks name back to its path; a descriptor fstat cannot read is
    // left out.
    by_id[LockName(status)] = path;
  }
  std::set<std::string> breaking;
  std::istringstream locks(ReadWholeFile("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, state, type, pid, id;
    // Lines with fewer than six fields are skipped; a "->" line fails the kind test below, so only
    // the lease lines themselves count.
    if (!(fields >> number >> kind >> state >> type >> pid >> id)) continue;
    const auto path = by_id.find(id);
    if (kind == "LEASE" && state == "BREAKING" && path != by_id.end()) breaking.insert(path->second);
  }
  return breaking;
}

void HeldLeases::KeepRetaking() {
  // Every counter exists before the thread starts, so the thread's at() never throws and Retaken
  // reads a map that no longer changes; try_emplace keeps counts from an earlier call.
  for (const auto& held : m_files) m_retaken.try_emplace(held.first, 0);
  m_retaking = true;
  m_retaker = std::thread([this] {
    while (m_retaking) {
      // F_GETLEASE first: the kernel ends a break whose time is over when
      // the lease is looked at, and /proc/locks does not look.
      std::map<std::string, int> types;
      for (const auto& [path, file] : m_files) types[path] = fcntl(file.Get(), F_GETLEASE);
      const std::set<std::string> breaking = Breaking();
      for (const auto& [path, file] : m_files) {
        // A file still holding its write lease, or whose break is under way, is left alone; only a
        // lease the kernel downgraded after the break's time, or removed, is retaken.
        if (types[path] == F_WRLCK || breaking.count(path) != 0) continue;
        // A new lease: the one the kernel downgraded keeps its break's time
        // and would be downgraded again at once.
        fcntl(file.Get(), F_SETLEASE, F_UNLCK);
        // The request fails while anyone else has the file open, leaving it with no lease until a
        // later pass succeeds.
        if (fcntl(file.Get(), F_SETLEASE, F_WRLCK) == 0) ++m_retaken.at(path);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

int HeldLeases::Retaken(const std::string& path) const {
  const auto retaken = m_retaken.find(path);
  // The retaker thread increments these counters concurrently, hence the atomic load.
  return retaken == m_retaken.end() ? 0 : retaken->second.load();
}

void HeldLeases::Release() {
  // The flag is cleared before the join so the loop ends; m_files is cleared only after it, once
  // the thread no longer reads it.
  m_retaking = false;
  if (m_retaker.joinable()) m_retaker.join();
  m_files.clear();
}

namespace {

// The holder's life, in the forked child: only calls that are safe after a
// fork of a process with threads. Tells `ready` 'y' once every lease is
// held ('n' when one cannot be), then waits for `release` to close.
[[noreturn]] void HoldLeases(const std::vector<const char*>& paths, int ready, int release) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGIO, &ignore, nullptr);
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Raising the soft limit to the hard one lets the holder keep as many lease descriptors open
    // as the hard limit allows.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  char held = 'y';
  for (const char* path : paths) {
    // Descriptors are never closed here: the leases last until _exit ends the process.
    const int file = open(path, O_RDONLY);
    if (file < 0 || fcntl(file, F_SETLEASE, F_WRLCK) != 0) {
      held = 'n';
      break;
    }
  }
  // _exit, not exit, so the forked child runs none of the parent's exit handlers and flushes none
  // of its inherited stdio buffers.
  if (write(ready, &held, 1) != 1) _exit(1);
  char nothing;
  // read returns 0 once every write end of `release` is closed: the parent's m_release and the
  // child's own copy, closed before this call.
  while (read(release, &nothing, 1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

}  // namespace

ForeignLeases::ForeignLeases(const std::vector<std::string>& paths) {
  std::vector<const char*> names;
  // The pointers are built before the fork, so the child allocates nothing; they stay valid
  // because `paths` outlives the constructor's body.
  for (const std::string& path : paths) names.push_back(path.c_str());
  int ready[2];
  int release[2];
  // An early return leaves m_holder at -1 and m_held false, so Held() reports the failure and
  // Release has no process to wait for.
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  base::Descriptor ready_read(ready[0]);
  base::Descriptor ready_write(ready[1]);
  if (pipe2(release, O_CLOEXEC) != 0) return;
  base::Descriptor release_read(release[0]);
  m_release = base::Descriptor(release[1]);
  m_holder = fork();
  if (m_holder == 0) {
    // Without closing its copy of the write end, the child itself would keep `release` open and
    // never see its end.
    close(release[1]);
    HoldLeases(names, ready[1], release[0]);
  }
  if (m_holder < 0) return;
  // Dropping the parent's write end makes a child that dies without writing give EOF (got 0)
  // instead of blocking this read forever.
  ready_write = base::Descriptor();
  char held = 0;
  ssize_t got;
  do {
    got = read(ready_read.Get(), &held, 1);
  } while (got < 0 && errno == EINTR);
  // An 'n', an EOF or a read error all leave m_held false.
  m_held = got == 1 && held == 'y';
}

ForeignLeases::~ForeignLeases() { Release(); }

void ForeignLeases::Release() {
  m_held = false;
  // Closing the write end lets the child's read return and the process exit, and its leases go
  // with it.
  m_release = base::Descriptor();
  // A failed fork or an earlier Release leaves m_holder at -1, so there is no child to reap.
  if (m_holder <= 0) return;
  while (waitpid(m_holder, nullptr, 0) < 0 && errno == EINTR) {
  }
  m_holder = -1;
}

}  // namespace test_support
}  // namespace quvex
