// The quarantine store's reading side, used by the tool: loading and
// describing entries, restoring and removing them.
#include "nss/policy/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "base/qx_descriptor.h"
#include "base/qx_file_trust.h"
#include "base/qx_file_utils.h"
#include "base/qx_log.h"
#include "base/qx_open_without_links.h"
#include "nss/policy/nss_attributes.h"
#include "nss/policy/quarantine_files.h"

namespace quvex {
namespace nss {

namespace fs = boost::filesystem;

namespace {

// The calendar shows the years 1400 to 9999. A damaged record's time beyond
// them would overflow the time arithmetic (or find no year to show), so it is
// shown as its number of seconds.
std::string PutTimeText(long put_time) {
  const long kFirstShown = -17987443200L;  // 1400-Jan-01 00:00:00
  const long kLastShown = 253402300799L;   // 9999-Dec-31 23:59:59
  if (put_time < kFirstShown || put_time > kLastShown) return std::to_string(put_time);
  return boost::posix_time::to_simple_string(boost::posix_time::from_time_t(put_time));
}

using base::Descriptor;
using base::Log;

void LogLine(int level, const std::string& text) {
  Log.Write(level, text.c_str());
}

std::string Octal(uint32_t value) {
  std::ostringstream out;
  out << std::oct << value;
  return out.str();
}

// The stored permission bits that a restore may give back: the setuid and
// setgid bits are dropped, because the tool (often root) would otherwise
// hand out a privileged program that a scanner found infected.
mode_t RestoredMode(const QuarantineInfo& info, const fs::path& target) {
  const mode_t stored = static_cast<mode_t>(info.m_mode) & 07777;
  const mode_t dropped = stored & (S_ISUID | S_ISGID);
  if (dropped != 0 && Log.IsWarnEnabled()) {
    LogLine(base::kLogWarn, "setuid/setgid bits dropped from mode 0" +
                                Octal(info.m_mode) + " of restored file " +
                                base::QuotedPath(target));
  }
  return stored & ~dropped;
}

// Whether a file of the store can have been made by the daemon: owned by
// root, by this process's user, or by the store directory's owner (the
// account the daemon writes as).
bool MadeByTheDaemon(const std::string& path, uid_t owner) {
  if (owner == 0 || owner == geteuid()) return true;
  struct stat directory;
  return stat(base::DirectoryOf(path).c_str(), &directory) == 0 &&
         directory.st_uid == owner;
}

// Opens a data or info file of the store for reading. A record names the
// file that the tool (often root) creates and fills with the data file's
// bytes, and a rescan sends the data file's bytes to quvexd, so both must be
// the daemon's: in a store that other users may add files to, a file of
// theirs (EPERM), a link they put in place of an entry's file (ELOOP) or
// anything but a regular file (EINVAL; a FIFO there would hold the tool for
// ever) is refused. An invalid Descriptor with errno set on failure.
Descriptor OpenStoreFile(const std::string& path, struct stat* status) {
  Descriptor file = base::OpenForReadingWithoutLinks(path, status);
  if (!file.IsValid()) return file;
  int refused = 0;
  if (!S_ISREG(status->st_mode)) {
    refused = EINVAL;
  } else if (!MadeByTheDaemon(path, status->st_uid)) {
    refused = EPERM;
  }
  if (refused != 0) {
    file.Close();
    errno = refused;
  }
  return file;
}

// The whole contents of an info file opened by OpenStoreFile; false with
// errno set when a read fails.
bool ReadInfoFile(const Descriptor& file, std::string* contents) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(file.Get(), buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    contents->append(buffer, static_cast<size_t>(got));
  }
}

// Creates the target and copies the data file into it; on any failure the
// target is removed again, so a failed copy changes nothing (and only the
// file it created: an entry renamed into its place meanwhile stays).
Descriptor CopyToNewTarget(const fs::path& data_path, const Descriptor& data,
                           const UserFile& target, const fs::path& target_path) {
  Descriptor created = target.Open(O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!created.IsValid()) {
    ThrowCopyError(data_path, target_path,
                   boost::system::error_code(errno,
                                             boost::system::system_category()));
  }
  boost::system::error_code copied = CopyFileBytes(data.Get(), created.Get());
  // On disk before the entry, the only other copy, is removed.
  if (!copied) copied = SyncFile(created.Get());
  if (copied) {
    struct stat status;
    if (fstat(created.Get(), &status) == 0) target.UnlinkIfSame(status);
    created.Close();
    ThrowCopyError(data_path, target_path, copied);
  }
  return created;
}

// The entry goes next, and the restored file must outlast a crash with its
// name as well as its bytes; a failed sync is a failed copy, undone. Returns
// the restored file's status.
struct stat KeepName(Descriptor& restored, const fs::path& data_path,
              const UserFile& target, const fs::path& target_path) {
  struct stat status;
  if (fstat(restored.Get(), &status) != 0) {
    ThrowCopyError(data_path, target_path,
                   boost::system::error_code(errno, boost::system::system_category()));
  }
  restored.Close();
  const boost::system::error_code synced = target.SyncDirectory();
  if (synced) {
    target.UnlinkIfSame(status);
    ThrowCopyError(data_path, target_path, synced);
  }
  return status;
}

void RestoreMetadata(const Descriptor& target, const fs::path& target_path,
                     const QuarantineInfo& info, const ConfHolder& conf) {
  const std::string& mount = conf.m_nss_volumes_mount_dir;
  if (target_path.string().compare(0, mount.size(), mount) != 0) {
    if (Log.IsDebugEnabled()) {
      LogLine(base::kLogDebug,
              "skip restore NSS attributes: path prefix not equel to " + mount);
    }
    return;
  }
  if (!WriteNssMetadata(target.Get(), info.m_nss_metadata) &&
      Log.IsErrorEnabled()) {
    LogLine(base::kLogError,
            "can`t restore netware.metadata attributes in file " +
                target_path.string() + ": " + std::strerror(errno));
  }
}

}  // namespace

boost::shared_ptr<QuarantineInfo> LoadQuarantineInfo(
    const fs::path& data_path) {
  if (!fs::exists(data_path)) {
    throw std::invalid_argument("can`t find file " + data_path.string());
  }
  const std::string info_path = QuarantineInfoPath(data_path.string());
  struct stat status;
  const Descriptor file = OpenStoreFile(info_path, &status);
  std::string record;
  if (!file.IsValid() || !ReadInfoFile(file, &record)) {
    ThrowFileError("can`t open info file ", info_path, errno);
  }
  std::istringstream in(record);
  boost::shared_ptr<QuarantineInfo> info(new QuarantineInfo);
  LoadQuarantineRecord(in, record.size(), *info);
  return info;
}

std::string GetOriginalPath(const fs::path& data_path) {
  return LoadQuarantineInfo(data_path)->m_original_path;
}

void PrintQuarantineInfo(std::ostream& out, const fs::path& data_path) {
  const boost::shared_ptr<QuarantineInfo> info = LoadQuarantineInfo(data_path);
  // Built apart, so that the caller's stream flags play no part.
  std::ostringstream line;
  line << "original=[" << info->m_original_path << "] size=" << info->m_size
       << " put_time=" << PutTimeText(info->m_put_time) << " viruses=[";
  for (size_t i = 0; i < info->m_viruses.size(); ++i) {
    if (i > 0) line << ", ";
    line << info->m_viruses[i];
  }
  line << "] code=0x" << std::hex << static_cast<uint32_t>(info->m_code)
       << " mode=0" << std::oct << info->m_mode;
  out << line.str();
}

Descriptor OpenQuarantineData(const fs::path& data_path, struct stat* status) {
  return OpenStoreFile(data_path.string(), status);
}

Descriptor OpenDataForRestore(const fs::path& data_path, const fs::path& target) {
  struct stat status;
  Descriptor data = OpenQuarantineData(data_path, &status);
  if (!data.IsValid()) {
    ThrowCopyError(data_path, target,
                   boost::system::error_code(errno, boost::system::system_category()));
  }
  return data;
}

void CheckQuarantineData(const Descriptor& data, const QuarantineInfo& info,
                         const fs::path& data_path) {
  const std::string refused = "can`t restore " + data_path.string() + ": ";
  struct stat status;
  if (fstat(data.Get(), &status) != 0) throw std::domain_error(refused + std::strerror(errno));
  // The size is all the record says of the bytes; its format stays as the
  // stores on disk have it.
  const uint64_t held = static_cast<uint64_t>(status.st_size);
  if (held != info.m_size) {
    throw std::domain_error(refused + "the data file holds " + std::to_string(held) +
                            " bytes where its record says " + std::to_string(info.m_size));
  }
}

struct stat RestoreFromQuarantine(const fs::path& data_path, const QuarantineInfo& info,
                                  const Descriptor& data, const UserFile& target_file,
                                  const fs::path& target, const ConfHolder& conf) {
  CheckQuarantineData(data, info, data_path);
  Descriptor restored = CopyToNewTarget(data_path, data, target_file, target);
  if (fchmod(restored.Get(), RestoredMode(info, target)) != 0) {
    ThrowFileError("can`t chmod file ", target, errno);
  }
  RestoreMetadata(restored, target, info, conf);
  const struct stat status = KeepName(restored, data_path, target_file, target);
  if (Log.IsInfoEnabled()) {
    LogLine(base::kLogInfo, "success restore from quarantine file to " +
                                base::QuotedPath(target));
  }
  RemoveFromQuarantine(data_path);
  return status;
}

struct stat RestoreFromQuarantine(const fs::path& data_path, const UserFile& target_file,
                                  const fs::path& target, const ConfHolder& conf) {
  const boost::shared_ptr<QuarantineInfo> info = LoadQuarantineInfo(data_path);
  const Descriptor data = OpenDataForRestore(data_path, target);
  return RestoreFromQuarantine(data_path, *info, data, target_file, target, conf);
}

void RemoveFromQuarantine(const fs::path& data_path) {
  fs::remove(data_path);
  fs::remove(QuarantineInfoPath(data_path.string()));
  if (Log.IsInfoEnabled()) {
    LogLine(base::kLogInfo,
            "success remove from quarantine file " + data_path.string());
  }
}

}  // namespace nss
}  // namespace quvex
