// Test-held leases and the kernel's lease-break time.
#include "base/support/held_lease.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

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
  do {
    locked = lock.IsValid() ? flock(lock.Get(), LOCK_EX) : -1;
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) throw std::runtime_error(std::string("cannot lock ") + kBreakTimeLock);
  return lock;
}

}  // namespace

LeaseBreakTime::LeaseBreakTime(int seconds)
    : m_lock(LockBreakTime()), m_before(ReadWholeFile(kBreakTimeFile)) {
  if (m_before.empty()) throw std::runtime_error(std::string("cannot read ") + kBreakTimeFile);
  WriteWholeFile(kBreakTimeFile, std::to_string(seconds) + "\n");
  if (ReadWholeFile(kBreakTimeFile) != std::to_string(seconds) + "\n") {
    WriteWholeFile(kBreakTimeFile, m_before);
    throw std::runtime_error(std::string("cannot set ") + kBreakTimeFile);
  }
}

LeaseBreakTime::~LeaseBreakTime() { WriteWholeFile(kBreakTimeFile, m_before); }

HeldLeases::HeldLeases() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGIO, &ignore, &m_sigio_before);
}

HeldLeases::~HeldLeases() {
  Release();
  sigaction(SIGIO, &m_sigio_before, nullptr);
}

bool HeldLeases::Take(const std::string& path) {
  base::Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.IsValid() || fcntl(file.Get(), F_SETLEASE, F_WRLCK) != 0) return false;
  m_files[path] = std::move(file);
  return true;
}

int HeldLeases::Type(const std::string& path) const {
  const auto held = m_files.find(path);
  return held == m_files.end() ? F_UNLCK : fcntl(held->second.Get(), F_GETLEASE);
}

bool HeldLeases::HoldsReadersOff(const std::string& path) const {
  const base::Descriptor reader(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return !reader.IsValid() && errno == EWOULDBLOCK;
}

void HeldLeases::Release() { m_files.clear(); }

}  // namespace test_support
}  // namespace quvex
