// Blocking I/O helpers on plain descriptors and on standard streams.
//
// Whole-buffer reads and writes, 32-bit big-endian integers and
// length-prefixed strings (the system's wire forms: a 32-bit unsigned
// big-endian length followed by the bytes, no terminator), a UNIX-domain
// connect and the address-prefix tests. Failures are logged into `Log` and
// reported by the result.
//
// The read and write loops may wait before each attempt through an optional
// waiter (TimeoutIf::BlockForRead/BlockForWrite with the descriptor and the
// pool pointer handed through unchanged); a false answer ends the operation
// with -1.
//
// Thread-safety: the functions keep no state; callers synchronise their use
// of a descriptor or stream.
#ifndef QUVEX_BASE_QX_FD_IO_H_
#define QUVEX_BASE_QX_FD_IO_H_

#include <sys/uio.h>

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "base/timeout_if.h"

namespace quvex {
namespace base {

// Writes length bytes, retrying on EINTR and EAGAIN. Returns length (0 for a
// length of 0 or below) or -1 after "write error: " + strerror(errno) at
// ERROR, or when the waiter says no.
int WriteAll(int fd, const void* buffer, int length,
             BaseThreadsPool* context = nullptr, TimeoutIf* waiter = nullptr);
// The same with writev over count vectors ("writev error: "). The vectors are
// advanced in place after a partial write, so the caller's array changes.
int WriteVAll(int fd, struct iovec* vectors, int count,
              BaseThreadsPool* context = nullptr, TimeoutIf* waiter = nullptr);
// Reads until length bytes arrived or end of file; returns the bytes read
// (fewer than length at end of file) or -1 ("read error: ").
int ReadAll(int fd, void* buffer, int length,
            BaseThreadsPool* context = nullptr, TimeoutIf* waiter = nullptr);

// 4 big-endian bytes; true unless the write failed.
bool WriteUint32(int fd, uint32_t value);
// True with value set when exactly 4 bytes arrived; else "fail in reading
// uint32_t" at ERROR, false, value unchanged.
bool ReadUint32(int fd, uint32_t& value);
// Length and bytes in one writev; true when all length + 4 bytes went out.
bool WriteString(int fd, const std::string& text);
// Length, then the bytes; false (text unchanged) on a short read, after
// "fail with read <n> bytes during reading string" at ERROR, or when the
// buffer cannot be had ("can not take <n> bytes of memory to read string").
bool ReadString(int fd, std::string& text);

// Stream forms. The readers test the stream: on a short read they leave the
// output unchanged (the stream's failbit tells the caller).
std::ostream& WriteBigEndianUint32(std::ostream& out, uint32_t value);
void ReadBigEndianUint32(std::istream& in, uint32_t& value);
std::ostream& WriteStreamString(std::ostream& out, const std::string& text);
// A buffer that cannot be had logs "can not take <n> bytes of memory to read
// string" at ERROR and the allocation failure is thrown on.
void ReadStreamString(std::istream& in, std::string& text);

// A connected AF_UNIX stream socket (close-on-exec), owned by the caller, or
// -1 after "error in call socket (for AF_UNIX): " or "error in call connect
// for unix socket: " + strerror(errno) at ERROR. A path longer than 107 bytes
// throws boost::system::system_error (ENAMETOOLONG).
int ConnectUnixSocket(const std::string& path);

// text begins with "local:" / "mx:", without regard to case.
bool IsLocalAddressSpec(const std::string& text);
bool IsMxAddressSpec(const std::string& text);

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_FD_IO_H_
