// Expansion of "pid:" entries of address lists into the addresses a pid
// file lists.
#include "ipc/sessions/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/qx_descriptor.h"
#include "base/qx_file_trust.h"
#include "ipc/sessions/ipc_log.h"

namespace quvex {
namespace ipc {

namespace {

std::string SchemeOf(const std::string& spec, std::size_t colon) {
  std::string scheme = spec.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const std::size_t first = scheme.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::string();
  const std::size_t last = scheme.find_last_not_of(" \t\r\n\f\v");
  return scheme.substr(first, last - first + 1);
}

// Root, this process, or the owner of the file's directory when nobody else
// but root can write that directory.
bool OwnerIsTrusted(const std::string& path, uid_t owner) {
  if (owner == 0 || owner == ::geteuid()) return true;
  struct stat directory;
  const std::string name = base::DirectoryOf(path);
  return ::stat(name.c_str(), &directory) == 0 && directory.st_uid == owner &&
         base::DirectoryWritableOnlyBy(name, owner);
}

bool OnlyItsOwnerMayWrite(const std::string& directory) {
  struct stat info;
  return ::stat(directory.c_str(), &info) == 0 &&
         base::DirectoryWritableOnlyBy(directory, info.st_uid);
}

// The whole file, or std::domain_error with the reason it is refused.
std::string ReadTrustedFile(const std::string& path) {
  // The owner tests below hold for the file found at the path, which says
  // who put it there only when it is no link. In a directory that others may
  // write, anybody can put a link at the name to a root file of lines they
  // chose: there no link is read. Where nobody but root and the directory's
  // owner may write, a symbolic link is followed only to a file its maker
  // could have written there itself (or when root or this process made it):
  // a service account must not make this process read a file of root's,
  // whose lines would become addresses and go into the log.
  const std::string links_refused =
      "pid file is reached through a link in a directory that others may write";
  const bool links_trusted = OnlyItsOwnerMayWrite(base::DirectoryOf(path));
  // O_NONBLOCK: a FIFO planted at the path must not hold Open until a writer
  // appears; it is refused below as not being a regular file.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  base::Descriptor file(::open(path.c_str(), kFlags | O_NOFOLLOW));
  bool link = false;
  struct stat linkStatus;
  if (!file.IsValid() && errno == ELOOP &&
      ::lstat(path.c_str(), &linkStatus) == 0 && S_ISLNK(linkStatus.st_mode)) {
    if (!links_trusted) throw std::domain_error(links_refused);
    link = true;
    file = base::Descriptor(::open(path.c_str(), kFlags));
  }
  if (!file.IsValid()) {
    throw std::domain_error(std::string("can not open file for reading:") +
                            std::strerror(errno));
  }
  struct stat status;
  if (::fstat(file.Get(), &status) != 0) {
    throw std::domain_error(std::string("can not open file for reading:") +
                            std::strerror(errno));
  }
  if (link && linkStatus.st_uid != 0 && linkStatus.st_uid != ::geteuid() &&
      linkStatus.st_uid != status.st_uid) {
    throw std::domain_error("pid file is a link of uid " +
                            std::to_string(linkStatus.st_uid) +
                            " to a file of uid " +
                            std::to_string(status.st_uid));
  }
  if (!S_ISREG(status.st_mode)) {
    throw std::domain_error("pid file is not a regular file");
  }
  if (status.st_nlink != 1 && !links_trusted) throw std::domain_error(links_refused);
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::domain_error("pid file is writable by group or others");
  }
  if (!OwnerIsTrusted(path, status.st_uid)) {
    throw std::domain_error(
        "pid file belongs to uid " + std::to_string(status.st_uid) +
        ", neither root nor uid " + std::to_string(::geteuid()) +
        " nor the owner of a directory only it and root can write");
  }
  if (static_cast<unsigned long long>(status.st_size) > kMaxPidFileSize) {
    throw std::domain_error("pid file is larger than " +
                            std::to_string(kMaxPidFileSize) + " bytes");
  }
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(file.Get(), chunk, sizeof(chunk));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::domain_error(std::string("can not read file:") +
                              std::strerror(errno));
    }
    if (got == 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
    // The file may have grown since fstat.
    if (content.size() > kMaxPidFileSize) {
      throw std::domain_error("pid file is larger than " +
                              std::to_string(kMaxPidFileSize) + " bytes");
    }
  }
  return content;
}

// "host:port" -> "inet:port@host" (split at the last colon); else a path.
std::string EntryOf(const std::string& line) {
  const std::size_t colon = line.rfind(':');
  if (colon == std::string::npos) return "local:" + line;
  return "inet:" + line.substr(colon + 1) + "@" + line.substr(0, colon);
}

}  // namespace

bool ParsePidFile(std::list<std::string>& addresses, const std::string& spec) {
  const std::size_t colon = spec.find(':');
  if (colon == std::string::npos) return false;
  if (SchemeOf(spec, colon) != "pid") return false;

  const std::string path = spec.substr(colon + 1);
  QX_IPC_LOG(base::kLogDebug, "ParsePidFile: parse pid file '" + path + "'...");
  try {
    const std::string content = ReadTrustedFile(path);
    if (content.empty()) throw std::domain_error("can not find pid number");

    // Lines end at '\n'; a last line without one still counts, and a final
    // newline does not start another line. The first line is the pid.
    std::size_t added = 0;
    std::size_t start = content.find('\n');
    start = (start == std::string::npos) ? content.size() : start + 1;
    while (start < content.size()) {
      std::size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      const std::string entry = EntryOf(content.substr(start, end - start));
      addresses.push_back(entry);
      ++added;
      QX_IPC_LOG(base::kLogDebug,
                 "ParsePidFile: add address '" + entry + "' from pid file");
      start = end + 1;
    }
    if (added > 0) {
      QX_IPC_LOG(base::kLogDebug, "ParsePidFile: success parse pid file");
    } else {
      QX_IPC_LOG(base::kLogWarn,
                 "Can not find any address in pid file '" + path + "'");
    }
  } catch (const std::exception& e) {
    QX_IPC_LOG(base::kLogError, "Error during load and parse pid file '" +
                                    path + "':" + e.what());
  }
  return true;
}

}  // namespace ipc
}  // namespace quvex
