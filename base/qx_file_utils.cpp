// File and directory utilities.
//
// Files are opened with open(2) rather than file streams so that every
// descriptor is close-on-exec: the daemon later starts mail and report
// commands, which must inherit none of them.
#include "base/qx_file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "base/qx_fd_io.h"
#include "base/qx_open_without_links.h"
#include "base/qx_log.h"

namespace fs = boost::filesystem;

namespace quvex {
namespace base {

namespace {

const size_t kCopyBufferSize = 81920;

std::string ErrnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

void Write(int level, const std::string& text) { Log.Write(level, text.c_str()); }

// A failure of LoadFile with its reason, caught and logged in one place.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads exactly size bytes from the start of path into out.
void ReadWholePrefix(const std::string& path, std::vector<char>& out,
                     uint64_t size) {
  // O_NONBLOCK: opening a FIFO (or a device) put at the path must not wait
  // for a writer; it is refused right after the open.
  Descriptor file(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.IsValid()) throw LoadError("open error: " + ErrnoText(errno));
  struct stat info;
  if (::fstat(file.Get(), &info) != 0) {
    throw LoadError("open error: " + ErrnoText(errno));
  }
  if (!S_ISREG(info.st_mode)) throw LoadError("not a regular file");
  // Reads of a regular file behave alike either way; the flag goes so that
  // no file system is asked for a non-blocking read it may treat otherwise.
  const int flags = ::fcntl(file.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK);
  // Refuse a size this process cannot hold rather than read a truncated
  // prefix and call it the whole file.
  if (size > static_cast<uint64_t>(out.max_size())) {
    throw LoadError("file size " + std::to_string(size) +
                    " does not fit in memory");
  }
  out.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(file.Get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw LoadError("error reading from file");
    done += static_cast<size_t>(n);
  }
}

// Seeds lrand48 for the rand48 naming mode once per process.
struct Rand48Seed {
  Rand48Seed() {
    struct timeval now;
    if (gettimeofday(&now, nullptr) == 0) srand48(now.tv_usec);
  }
};
Rand48Seed g_rand48_seed;

}  // namespace

// Writes all of data; 0, or -1 with errno set. Unlike WriteAll it logs
// nothing, so that the caller's message is the only one.
int WriteAllBytes(int fd, const std::string& data) {
  return WriteAllBytes(fd, data.data(), data.size());
}

int WriteAllBytes(int fd, const char* data, size_t size) {
  const char* p = data;
  size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

std::string QuotedPath(const fs::path& path) {
  const std::string& text = path.string();
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (char c : text) {
    if (c == '"' || c == '&') quoted += '&';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

bool LoadFile(const std::string& path, std::vector<char>& out, uint64_t size,
              const int& level) {
  try {
    ReadWholePrefix(path, out, size);
    return true;
  } catch (const std::exception& e) {
    if (Log.IsEnabled(level)) {
      Write(level, "can`t load file " + QuotedPath(path) + " : " + e.what());
    }
  }
  return false;
}

bool LoadFile(const fs::path& path, std::vector<char>& out, const int& level) {
  boost::system::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size == static_cast<uintmax_t>(-1)) {
    if (Log.IsEnabled(level)) {
      Write(level, "can`t load file " + QuotedPath(path) +
                       ": cannot determine file size: " + ec.message());
    }
    return false;
  }
  return LoadFile(path.string(), out, static_cast<uint64_t>(size), level);
}

bool LoadFileToString(const fs::path& path, std::string& out,
                      const int& level) {
  std::vector<char> buffer;
  if (!LoadFile(path, buffer, level)) return false;
  out.assign(buffer.begin(), buffer.end());
  return true;
}

bool SaveStringToFile(const std::string& path, const std::string& data) {
  // The cure action writes into users' files as root: never follow a link,
  // never hang on a FIFO, never write into anything but a regular file, and
  // keep the file's inode (truncate in place, no replace).
  struct stat info;
  Descriptor file = OpenForWritingWithoutLinks(path, 0, &info);
  int err = 0;
  if (!file.IsValid()) {
    err = errno;
  } else if (!S_ISREG(info.st_mode)) {
    err = EINVAL;
  }
  if (err != 0) {
    if (Log.IsErrorEnabled()) {
      Write(kLogError, "error in open file [" + QuotedPath(path) +
                           "] to write string:" + ErrnoText(err));
    }
    return false;
  }

  if (ftruncate(file.Get(), 0) != 0) {
    err = errno;
  } else if (WriteAllBytes(file.Get(), data) != 0) {
    err = errno;
  } else {
    const int fd = file.Release();
    if (::close(fd) != 0 && errno != EINTR) err = errno;
  }
  if (err != 0) {
    if (Log.IsErrorEnabled()) {
      Write(kLogError, "error in save " + std::to_string(data.size()) +
                           " bytes to file " + QuotedPath(path) + ": " +
                           ErrnoText(err));
    }
    return false;
  }
  return true;
}

bool CreateUniqueTempFile(const std::string& prefix, int naming_mode,
                          const std::string& name, int mode,
                          std::string& path_out, Descriptor* out) {
  path_out = prefix;
  Descriptor file;
  switch (naming_mode) {
    case kNamingStd:
      path_out += name + "XXXXXX";
      file.Reset(mkostemp(&path_out[0], O_CLOEXEC));
      break;
    case kNamingTai: {
      struct timeval now;
      if (gettimeofday(&now, nullptr) != 0) now.tv_sec = now.tv_usec = 0;
      char stamp[64];
      snprintf(stamp, sizeof stamp, "%010lu.%010lu.",
               static_cast<unsigned long>(now.tv_sec),
               static_cast<unsigned long>(now.tv_usec));
      path_out += stamp + name + "XXXXXX";
      file.Reset(mkostemp(&path_out[0], O_CLOEXEC));
      break;
    }
    case kNamingRand48:
      for (int attempt = 0; attempt < 10; ++attempt) {
        char number[32];
        snprintf(number, sizeof number, "%08lX",
                 static_cast<unsigned long>(lrand48()));
        path_out = prefix + name + number;
        file.Reset(::open(path_out.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                          static_cast<mode_t>(mode)));
        if (file.IsValid() || errno != EEXIST) break;
      }
      break;
    default:
      errno = EINVAL;
      break;
  }
  if (!file.IsValid()) {
    LogErrorErrno(Log, "can`t open temp file %s", path_out.c_str());
    return false;
  }
  // mkstemp creates with 0600; the asked bits are set exactly, not under the
  // umask. (The rand48 mode passes them to open(), where the umask applies.)
  if (naming_mode != kNamingRand48 && mode != 0600) {
    if (fchmod(file.Get(), static_cast<mode_t>(mode)) != 0) {
      throw std::logic_error("can`t set permissions for " + path_out);
    }
  }
  if (out != nullptr) {
    out->Reset(file.Release());
  } else {
    file.Close();
  }
  return true;
}

bool ChangeFileOwner(const std::string& path, int uid, int gid) {
  if (chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) !=
      0) {
    LogErrorErrno(Log, "chown error on file %s", path.c_str());
    return false;
  }
  return true;
}

bool CopyByDescriptors(int from_fd, int to_fd, int length, CopyFilter filter,
                       TimeoutIf* waiter) {
  std::vector<char> buffer(kCopyBufferSize, '\0');
  while (length != 0) {
    const int want = static_cast<int>(
        std::min<long long>(length, static_cast<long long>(kCopyBufferSize)));
    const int got = ReadAll(from_fd, buffer.data(), want, nullptr, waiter);
    if (got < 0) {
      LogErrorErrno(Log, "during copy file - error in read from file (fd=%i)",
                    from_fd);
      return false;
    }
    if (got == 0) break;
    int count = got;
    if (filter != nullptr) filter(buffer.data(), &count);
    if (WriteAll(to_fd, buffer.data(), count, nullptr, waiter) != count) {
      LogErrorErrno(Log, "during copy file - error in write to file (fd=%i)",
                    to_fd);
      return false;
    }
    length -= got;
  }
  fsync(to_fd);
  return true;
}

bool RemoveDirectory(const fs::path& path) {
  boost::system::error_code ec;
  if (fs::remove(path, ec)) {
    if (!ec) return true;
    if (Log.IsWarnEnabled()) {
      Write(kLogWarn, "Couldn't non-recursively remove directory '" +
                          path.string() + "': " + ec.message());
    }
    return false;
  }
  if (Log.IsDebugEnabled()) {
    Write(kLogDebug,
          "Couldn't non-recursively remove directory '" + path.string() + "'");
  }
  return false;
}

bool RemoveDirectoryRecursively(const fs::path& path) {
  if (RemoveDirectory(path)) return true;
  boost::system::error_code ec;
  const uintmax_t count = fs::remove_all(path, ec);
  if (ec) {
    if (Log.IsWarnEnabled()) {
      Write(kLogWarn, "Couldn't recursively remove directory '" +
                          path.string() + "': " + ec.message());
    }
    return false;
  }
  if (Log.IsDebugEnabled()) {
    Write(kLogDebug, "Directory '" + path.string() +
                         "' has been recursively removed with " +
                         std::to_string(count) + " items");
  }
  return true;
}

bool CreateUniqueDir(std::string& templ) {
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    LogErrorErrno(Log, "error in creating unique dir (mkdtemp) [%s]",
                  templ.c_str());
    return false;
  }
  chmod(name.data(), 0770);
  try {
    templ = std::string(name.data()) + "/";
  } catch (const std::bad_alloc&) {
    rmdir(name.data());
    return false;
  }
  return true;
}

bool ParseNamingMode(std::string& text, int& mode) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  if (text == "std") {
    mode = kNamingStd;
  } else if (text == "tai") {
    mode = kNamingTai;
  } else if (text == "rand48") {
    mode = kNamingRand48;
  } else {
    if (Log.IsErrorEnabled()) {
      Write(kLogError, "invalid naming mode = [" + text +
                           "]. Wait: std | tai | rand48");
    }
    return false;
  }
  return true;
}

bool CopyDirectory(const fs::path& from, const fs::path& to) {
  if (Log.IsDebugEnabled()) {
    Write(kLogDebug, "Create " + QuotedPath(to) + " dir...");
  }
  bool created = false;
  try {
    created = fs::create_directory(to);
    for (fs::directory_iterator it(from), end; it != end; ++it) {
      if (!fs::is_regular_file(it->status())) continue;
      fs::copy_file(it->path(), to / it->path().filename(),
                    fs::copy_options::none);
      if (Log.IsDebugEnabled()) {
        Write(kLogDebug, "success copy '" + QuotedPath(it->path()) + "' to '" +
                             QuotedPath(to) + "'");
      }
    }
    return true;
  } catch (const fs::filesystem_error& e) {
    // Only a directory this call made is ours to remove; an existing target
    // may hold the caller's files.
    boost::system::error_code ignored;
    if (created && fs::is_directory(to, ignored)) RemoveDirectoryRecursively(to);
    if (Log.IsErrorEnabled()) {
      Write(kLogError, "copy error from '" + QuotedPath(from) + "' to '" +
                           QuotedPath(to) + "': " + e.code().message() + " (" +
                           e.what() + ")");
    }
  }
  return false;
}

bool RemoveFile(const fs::path& path) {
  boost::system::error_code ec;
  const bool removed = fs::remove(path, ec);
  if (ec) {
    if (Log.IsWarnEnabled()) {
      Write(kLogWarn, "RemoveFile: error in removing [" + QuotedPath(path) +
                          "] file: (" + ec.message() + ")");
    }
    return false;
  }
  if (!removed) {
    if (Log.IsWarnEnabled()) {
      Write(kLogWarn, "RemoveFile: failed to remove file [" + QuotedPath(path) +
                          "]");
    }
    return false;
  }
  if (Log.IsDebugEnabled()) {
    Write(kLogDebug,
          "RemoveFile: success remove file [" + QuotedPath(path) + "]");
  }
  return true;
}

namespace {

// Makes one directory; *existed tells whether it was there already.
bool MakeDirectory(const fs::path& path, bool* existed) {
  boost::system::error_code ec;
  const bool made = fs::create_directory(path, ec);
  if (ec) {
    if (Log.IsErrorEnabled()) {
      Write(kLogError,
            "Creating dir " + QuotedPath(path) + " error: " + ec.message());
    }
    return false;
  }
  *existed = !made;
  return true;
}

}  // namespace

bool CreateDir(const fs::path& path) {
  bool existed = false;
  return MakeDirectory(path, &existed);
}

bool CreateNewDir(const fs::path& path) {
  bool existed = false;
  if (!MakeDirectory(path, &existed)) return false;
  if (existed) {
    if (Log.IsErrorEnabled()) {
      Write(kLogError, "Dir " + QuotedPath(path) + " already exists!");
    }
    return false;
  }
  return true;
}

bool CreateEmptyFile(const std::string& path) {
  Descriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.IsValid()) {
    LogErrorErrno(Log, "can`t create file %s", path.c_str());
    return false;
  }
  return true;
}

}  // namespace base
}  // namespace quvex
