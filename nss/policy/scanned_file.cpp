// ScannedFile: one descriptor per user's file, and the checks that later
// steps still act on it.
#include "nss/policy/scanned_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/qx_beneath.h"

namespace quvex {
namespace nss {

ScannedFile::ScannedFile(const std::string& path, const ConfHolder& conf)
    : ScannedFile(path, UserFile(path, conf)) {}

ScannedFile::ScannedFile(const std::string& path, const UserFile& where)
    : m_path(path),
      m_user_file(where),
      m_looked_up_after(base::ChangeMoment::Now()),
      m_file(m_user_file.Open(O_PATH)) {
  const auto refuse = [&path](const char* why) {
    throw std::domain_error("can`t open file " + path + ": " + why);
  };
  if (!m_file.IsValid() || fstat(m_file.Get(), &m_status) != 0) refuse(std::strerror(errno));
  // O_PATH with O_NOFOLLOW opens a link as itself: refused as a link on the
  // way is.
  if (S_ISLNK(m_status.st_mode)) refuse(std::strerror(ELOOP));
  if (!S_ISREG(m_status.st_mode)) refuse("not a regular file");
  // The data from the inode just checked, never from the name again: an
  // open refused for a lease tells its holder, who may rename the file's
  // directories at once, and a second look-up of the name would then hold
  // whatever they put there, the leased file escaping its scan.
  base::Descriptor data = Reopen(O_RDONLY);
  if (data.IsValid()) {
    m_file = std::move(data);
  } else {
    m_awaits_lease_break = errno == EWOULDBLOCK;
  }
}

ScannedFile::ScannedFile(const ScannedFile& waited, base::Descriptor data,
                         const struct stat& status)
    : m_path(waited.m_path),
      m_user_file(waited.m_user_file),
      m_looked_up_after(waited.m_looked_up_after),
      m_file(std::move(data)),
      m_status(status) {}

base::Descriptor ScannedFile::Reopen(int flags) const {
  // A regular file: O_NONBLOCK changes nothing but the wait for a lease.
  return base::ReopenDescriptor(m_file.Get(), flags | O_NONBLOCK);
}

std::shared_ptr<const ScannedFile> ScannedFile::OpenAfterLeaseBreak(int flags) const {
  base::Descriptor opened = base::ReopenForData(m_file.Get(), flags);
  if ((flags & O_ACCMODE) != O_RDONLY) return WithWriter(std::move(opened), true, true);
  struct stat status;
  if (!opened.IsValid() || fstat(opened.Get(), &status) != 0) return nullptr;
  return std::shared_ptr<const ScannedFile>(new ScannedFile(*this, std::move(opened), status));
}

std::shared_ptr<const ScannedFile> ScannedFile::OpenForWriting() const {
  base::Descriptor writer = Reopen(O_WRONLY);
  if (!writer.IsValid()) return nullptr;
  return WithWriter(std::move(writer), false, false);
}

std::shared_ptr<const ScannedFile> ScannedFile::WithWriter(base::Descriptor writer, bool status_anew,
                                                           bool write_awaited) const {
  base::Descriptor data(fcntl(m_file.Get(), F_DUPFD_CLOEXEC, 0));
  struct stat status = m_status;
  if (!data.IsValid() || (status_anew && fstat(data.Get(), &status) != 0)) return nullptr;
  std::shared_ptr<ScannedFile> file(new ScannedFile(*this, std::move(data), status));
  file->m_writer = std::move(writer);
  file->m_write_awaited = write_awaited;
  return file;
}

namespace {

struct stat Status(int fd, const std::string& refused) {
  struct stat now;
  if (fstat(fd, &now) != 0) throw std::domain_error(refused + std::strerror(errno));
  return now;
}

// Refuses a file whose size is no longer the scanned one, or, when
// `modified` is given, whose modification time is no longer that one.
void CheckStatus(int fd, const struct stat& opened, const struct timespec* modified,
                 const std::string& refused) {
  const struct stat now = Status(fd, refused);
  if (now.st_size != opened.st_size ||
      (modified != nullptr && (now.st_mtim.tv_sec != modified->tv_sec ||
                               now.st_mtim.tv_nsec != modified->tv_nsec))) {
    throw std::domain_error(refused + "it changed since it was scanned");
  }
}

}  // namespace

void ScannedFile::CheckSize(const std::string& refused) const {
  CheckStatus(m_file.Get(), m_status, nullptr, refused);
}

void ScannedFile::CheckUnwritten(const std::string& refused) const {
  CheckStatus(m_file.Get(), m_status, &m_status.st_mtim, refused);
}

struct timespec ScannedFile::Modified(const std::string& refused) const {
  return Status(m_file.Get(), refused).st_mtim;
}

void ScannedFile::CheckUnwrittenSince(const struct timespec& since,
                                      const std::string& refused) const {
  CheckStatus(m_file.Get(), m_status, &since, refused);
}

void ScannedFile::CheckPath(const std::string& refused) const {
  const base::Descriptor again = m_user_file.Open(O_PATH);
  struct stat now;
  if (!again.IsValid() || fstat(again.Get(), &now) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) throw FileMovedError(refused + std::strerror(error));
    throw std::domain_error(refused + std::strerror(error));
  }
  if (now.st_dev != m_status.st_dev || now.st_ino != m_status.st_ino) {
    throw FileMovedError(refused + "it is no longer the file that was scanned");
  }
}

bool ScannedFile::Unlink(const std::string& refused) const {
  switch (m_user_file.UnlinkIfSame(m_status)) {
    case UserFile::Removal::kRemoved:
      return true;
    case UserFile::Removal::kOther:
      throw FileMovedError(refused + "it is no longer the file that was scanned");
    case UserFile::Removal::kFailed:
      break;
  }
  return false;
}

const ScannedFile& ActionFile(CheckRequest& request, const ConfHolder& conf) {
  if (!request.m_file) request.m_file = std::make_shared<const ScannedFile>(request.m_filename, conf);
  return *request.m_file;
}

}  // namespace nss
}  // namespace quvex
