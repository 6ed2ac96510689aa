// Blocking descriptor and stream helpers: whole-buffer loops, the wire forms
// of integers and strings, the UNIX-domain connect and the prefix tests.
#include "base/qx_fd_io.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include <boost/system/system_error.hpp>

#include "base/qx_descriptor.h"
#include "base/qx_log.h"

namespace quvex {
namespace base {

namespace {

// Of the address prefixes the unit knows ("inet:" and "inet-ssl:" too),
// only "local:" and "mx:" are looked at here.
const char kLocalPrefix[] = "local:";
const char kMxPrefix[] = "mx:";

// Wire buffers up to this size are read in one step; longer strings grow as
// their bytes arrive, so a forged length cannot make us allocate gigabytes
// for nothing.
const uint32_t kStreamChunk = 64 * 1024;

// The level is tested first, so strerror_r and the string building are skipped when ERROR output
// is off. The returned pointer is appended straight after the caller's prefix.
void LogErrnoLine(const char* what, int err) {
  if (!Log.IsErrorEnabled()) return;
  char buf[256];
  Log.Write(kLogError,
            (std::string(what) + strerror_r(err, buf, sizeof buf)).c_str());
}

void LogError(const std::string& text) {
  if (Log.IsErrorEnabled()) Log.Write(kLogError, text.c_str());
}

void LogNoMemory(uint32_t length) {
  LogError("can not take " + std::to_string(length) +
           " bytes of memory to read string");
}

// The most significant byte is written first, so 0x00000105 goes out as the bytes 00 00 01 05.
void EncodeUint32(uint32_t value, unsigned char out[4]) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

// Each byte is widened to uint32_t before shifting, so a byte of 0x80 or above shifted by 24 never
// overflows a signed int.
uint32_t DecodeUint32(const unsigned char in[4]) {
  return (static_cast<uint32_t>(in[0]) << 24) |
         (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// The size test makes a text shorter than the prefix false at once, so "local" against "local:"
// gives false.
bool HasPrefixNoCase(const std::string& text, const char* prefix) {
  const size_t n = strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

}  // namespace

int WriteAll(int fd, const void* buffer, int length, BaseThreadsPool* context,
             TimeoutIf* waiter) {
  const char* data = static_cast<const char*>(buffer);
  int written = 0;
  while (written < length) {
    // The waiter is asked again before every attempt, including a retry after EINTR or EAGAIN. A
    // length of 0 or below skips the loop and returns 0.
    if (waiter != nullptr && !waiter->BlockForWrite(fd, context)) return -1;
    const ssize_t n = ::write(fd, data + written, length - written);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      LogErrnoLine("write error: ", errno);
      return -1;
    }
    written += static_cast<int>(n);
  }
  return written;
}

int WriteVAll(int fd, struct iovec* vectors, int count,
              BaseThreadsPool* context, TimeoutIf* waiter) {
  // A zero count, or vectors that are all empty, return 0 without calling writev.
  if (count <= 0) return 0;
  // The lengths are summed in long long so that many large vectors do not overflow the sum.
  long long total = 0;
  for (int i = 0; i < count; ++i) total += vectors[i].iov_len;
  if (total == 0) return 0;

  long long written = 0;
  int first = 0;  // first vector not yet written in full
  while (written < total) {
    if (waiter != nullptr && !waiter->BlockForWrite(fd, context)) return -1;
    const ssize_t n = ::writev(fd, vectors + first, count - first);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      LogErrnoLine("writev error: ", errno);
      return -1;
    }
    written += n;
    size_t left = static_cast<size_t>(n);
    // This drops every vector writev finished and trims the first partial one. With lengths 4 and
    // 10 and n = 7, first becomes 1 and left is 3, so vector 1 starts 3 bytes further in with
    // length 7.
    while (first < count && left >= vectors[first].iov_len) {
      left -= vectors[first].iov_len;
      ++first;
    }
    if (first < count && left > 0) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
  return static_cast<int>(written);
}

int ReadAll(int fd, void* buffer, int length, BaseThreadsPool* context,
            TimeoutIf* waiter) {
  char* data = static_cast<char*>(buffer);
  int done = 0;
  while (done < length) {
    if (waiter != nullptr && !waiter->BlockForRead(fd, context)) return -1;
    const ssize_t n = ::read(fd, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      LogErrnoLine("read error: ", errno);
      return -1;
    }
    // At end of file the loop stops with the bytes read so far, and callers compare that count
    // against length.
    if (n == 0) break;  // end of file
    done += static_cast<int>(n);
  }
  return done;
}

bool WriteUint32(int fd, uint32_t value) {
  unsigned char bytes[4];
  EncodeUint32(value, bytes);
  return WriteAll(fd, bytes, 4, nullptr, nullptr) != -1;
}

bool ReadUint32(int fd, uint32_t& value) {
  unsigned char bytes[4];
  // A short count at end of file fails here just as an error does, and value is left untouched.
  if (ReadAll(fd, bytes, 4, nullptr, nullptr) != 4) {
    LogError("fail in reading uint32_t");
    return false;
  }
  value = DecodeUint32(bytes);
  return true;
}

bool WriteString(int fd, const std::string& text) {
  unsigned char bytes[4];
  EncodeUint32(static_cast<uint32_t>(text.size()), bytes);
  struct iovec vectors[2];
  vectors[0].iov_base = bytes;
  vectors[0].iov_len = 4;
  vectors[1].iov_base = const_cast<char*>(text.data());
  vectors[1].iov_len = text.size();
  // Success needs the 4 length bytes plus every byte of the text.
  return WriteVAll(fd, vectors, 2, nullptr, nullptr) ==
         static_cast<int>(text.size()) + 4;
}

bool ReadString(int fd, std::string& text) {
  uint32_t length = 0;
  if (!ReadUint32(fd, length)) return false;
  // ReadAll counts in int; a longer string cannot be read at all.
  if (length > static_cast<uint32_t>(INT_MAX)) {
    LogNoMemory(length);
    return false;
  }
  std::vector<char> buffer;
  try {
    // The whole length is allocated before any byte arrives, so a large announced length can fail
    // here with bad_alloc. That failure is reported as a false result.
    buffer.assign(length, '\0');
  } catch (const std::bad_alloc&) {
    LogNoMemory(length);
    return false;
  }
  const int got = ReadAll(fd, buffer.data(), static_cast<int>(length), nullptr,
                          nullptr);
  if (got != static_cast<int>(length)) {
    LogError("fail with read " + std::to_string(length) +
             " bytes during reading string");
    return false;
  }
  // text is assigned only after every byte has arrived, so it is left unchanged on any failure.
  text.assign(buffer.begin(), buffer.end());
  return true;
}

std::ostream& WriteBigEndianUint32(std::ostream& out, uint32_t value) {
  unsigned char bytes[4];
  EncodeUint32(value, bytes);
  return out.write(reinterpret_cast<const char*>(bytes), 4);
}

void ReadBigEndianUint32(std::istream& in, uint32_t& value) {
  unsigned char bytes[4];
  in.read(reinterpret_cast<char*>(bytes), 4);
  // A short read sets the stream's failbit and leaves value as it was.
  if (in.gcount() == 4 && !in.fail()) value = DecodeUint32(bytes);
}

std::ostream& WriteStreamString(std::ostream& out, const std::string& text) {
  WriteBigEndianUint32(out, static_cast<uint32_t>(text.size()));
  return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void ReadStreamString(std::istream& in, std::string& text) {
  uint32_t length = 0;
  ReadBigEndianUint32(in, length);
  // A failed length read returns at once and leaves text unchanged.
  if (in.fail()) return;
  std::string buffer;
  try {
    // The buffer grows by at most kStreamChunk per step. A length of 150000 is read in steps of
    // 65536, 65536 and 18928.
    while (buffer.size() < length) {
      const size_t step =
          std::min<size_t>(kStreamChunk, length - buffer.size());
      const size_t old = buffer.size();
      buffer.resize(old + step);
      in.read(&buffer[old], static_cast<std::streamsize>(step));
      // On a short read the partial buffer is dropped, and text keeps its old contents.
      if (static_cast<size_t>(in.gcount()) != step) return;  // short read
    }
  } catch (const std::bad_alloc&) {
    LogNoMemory(length);
    // The allocation failure is logged and then rethrown to the caller.
    throw;
  }
  text.swap(buffer);
}

int ConnectUnixSocket(const std::string& path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  // A path as long as sun_path itself is refused too, so at least one zero byte from the memset
  // always follows the path.
  if (path.size() >= sizeof address.sun_path) {
    throw boost::system::system_error(ENAMETOOLONG,
                                      boost::system::system_category());
  }
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());

  // Descriptor owns the socket, so each early return below closes it.
  Descriptor socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd.IsValid()) {
    LogErrnoLine("error in call socket (for AF_UNIX): ", errno);
    return -1;
  }
  // The address length counts only the path bytes, not a terminating zero.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size());
  if (::connect(socket_fd.Get(), reinterpret_cast<struct sockaddr*>(&address),
                length) != 0) {
    LogErrnoLine("error in call connect for unix socket: ", errno);
    return -1;  // socket_fd closes the socket
  }
  // Release gives ownership of the descriptor to the caller without closing it.
  return socket_fd.Release();
}

// These tests look only at the prefix. The rest of the text is not checked.
bool IsLocalAddressSpec(const std::string& text) {
  return HasPrefixNoCase(text, kLocalPrefix);
}

bool IsMxAddressSpec(const std::string& text) {
  return HasPrefixNoCase(text, kMxPrefix);
}

}  // namespace base
}  // namespace quvex
