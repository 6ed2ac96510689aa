// File and directory utilities: whole-file loading and saving, uniquely named
// files and directories, removal and copying.
//
// Every function reports failure by returning false and logging into `Log`
// (a line is built only when its level is enabled); only a failed permission
// change in CreateUniqueTempFile throws. A path given as a
// boost::filesystem::path (and the paths noted below) is written into messages
// in double quotes, a '"' or '&' inside preceded by '&'.
//
// Every descriptor these functions open is close-on-exec.
//
// Thread-safety: the functions keep no state and may be called from any
// thread; the rand48 generator of CreateUniqueTempFile is the C library's.
#ifndef QUVEX_BASE_QX_FILE_UTILS_H_
#define QUVEX_BASE_QX_FILE_UTILS_H_

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "base/qx_descriptor.h"
#include "base/timeout_if.h"

namespace quvex {
namespace base {

// Naming modes of CreateUniqueTempFile.
enum NamingMode {
  kNamingStd = 0,     // prefix + name + mkstemp's six characters
  kNamingTai = 1,     // prefix + "%010lu.%010lu." (seconds, microseconds) + name + six
  kNamingRand48 = 2,  // prefix + name + 8 upper-case hex digits of lrand48()
};

// Reads size bytes from the start of the file into out (resized to size).
// An open failure, anything but a regular file (a FIFO is refused at once,
// never waited on), a size that does not fit in memory, or a short read logs
// at `level` (when Log has it enabled) "can`t load file " + quoted path +
// " : " + the reason ("not a regular file" for the second), and returns
// false.
bool LoadFile(const std::string& path, std::vector<char>& out, uint64_t size,
              const int& level);
// The same with the file's current size; a size that cannot be determined
// logs "can`t load file " + quoted path + ": cannot determine file size: " +
// the system's text.
bool LoadFile(const boost::filesystem::path& path, std::vector<char>& out,
              const int& level);
// The whole file into out (replacing it) on success; out unchanged on false.
bool LoadFileToString(const boost::filesystem::path& path, std::string& out,
                      const int& level);

// Writes data into the existing regular file at path (created when absent),
// truncating it and keeping its inode. The open does not follow a symbolic
// link and does not block on a FIFO; anything but a regular file is refused.
// Failures log at ERROR "error in open file [" + quoted path + "] to write
// string:" + the system's text, or "error in save <n> bytes to file " +
// quoted path + ": " + the system's text, and return false.
bool SaveStringToFile(const std::string& path, const std::string& data);

// Writes all of data, retrying after interruptions and short writes; 0, or
// -1 with errno set (EIO for a write that takes nothing). Logs nothing.
int WriteAllBytes(int fd, const std::string& data);
int WriteAllBytes(int fd, const char* data, size_t size);

// Creates a new, empty, uniquely named file: path_out = prefix + the name
// made by naming_mode. Permission bits are exactly `mode` (fchmod when the
// mode is std or tai and mode is not 0600; rand48 creates with `mode` under
// the umask). The descriptor goes to `out` when given (which must hold none),
// else it is closed. Failures log "can`t open temp file <path>" with the
// system's text and return false; a failed fchmod throws std::logic_error
// "can`t set permissions for " + path_out.
bool CreateUniqueTempFile(const std::string& prefix, int naming_mode,
                          const std::string& name, int mode,
                          std::string& path_out, Descriptor* out);

// chown; "chown error on file <path>" with the system's text on failure.
bool ChangeFileOwner(const std::string& path, int uid, int gid);

// Copies up to length bytes from from_fd to to_fd through an optional filter
// that may rewrite the buffer and its count, then fsyncs to_fd.
typedef void (*CopyFilter)(char* buffer, int* count);
bool CopyByDescriptors(int from_fd, int to_fd, int length, CopyFilter filter,
                       TimeoutIf* waiter);

bool RemoveDirectory(const boost::filesystem::path& path);
bool RemoveDirectoryRecursively(const boost::filesystem::path& path);
// templ ends in six X; on success it becomes the new directory (mode 0770)
// followed by "/".
bool CreateUniqueDir(std::string& templ);
// Lower-cases text in place; "std" 0, "tai" 1, "rand48" 2.
bool ParseNamingMode(std::string& text, int& mode);
// Copies the regular files of `from` into `to` (created when absent). On an
// error, `to` is removed again only when this call created it.
bool CopyDirectory(const boost::filesystem::path& from,
                   const boost::filesystem::path& to);
bool RemoveFile(const boost::filesystem::path& path);
bool CreateDir(const boost::filesystem::path& path);
bool CreateNewDir(const boost::filesystem::path& path);
bool CreateEmptyFile(const std::string& path);

// The way messages write a path: between double quotes, '"' and '&' inside
// preceded by '&'.
std::string QuotedPath(const boost::filesystem::path& path);

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_FILE_UTILS_H_
