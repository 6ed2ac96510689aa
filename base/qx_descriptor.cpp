// Descriptor: closing with logging.
#include "base/qx_descriptor.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/qx_log.h"

namespace quvex {
namespace base {

Descriptor::~Descriptor() { Close(); }

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int Descriptor::Release() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

void Descriptor::Reset(int fd) {
  Close();
  m_fd = fd;
}

int Descriptor::CloseWritten() {
  if (m_fd < 0) return 0;
  const int fd = Release();
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

bool Descriptor::Close() {
  if (m_fd < 0) return true;
  // One close() only: after EINTR the number is already free on Linux and may
  // belong to another thread's new descriptor by the time of a retry.
  if (::close(m_fd) == 0 || errno == EINTR) {
    m_fd = -1;
    return true;
  }
  const int err = errno;
  if (Log.IsErrorEnabled()) {
    char buf[256];
    Log.Write(kLogError,
              (std::string("close error: ") + strerror_r(err, buf, sizeof buf))
                  .c_str());
  }
  if (Log.IsDebugEnabled()) {
    Log.Write(kLogDebug, ("error socket=" + std::to_string(m_fd)).c_str());
  }
  return false;
}

}  // namespace base
}  // namespace quvex
