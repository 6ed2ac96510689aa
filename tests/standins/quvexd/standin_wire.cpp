// Reading requests and writing replies of the scan protocol, byte by byte.
#include "standin_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace standin {

namespace {

// kEndOfStream means the peer closed or reset before the first byte of a value; kError also sets
// the caller's error text.
enum class Fill { kDone, kEndOfStream, kError };

constexpr std::size_t kReadChunk = 64 * 1024;

// Reads exactly `length` bytes; kEndOfStream only when nothing at all came.
Fill ReadExact(int fd, char* data, std::size_t length, std::string& error) {
  std::size_t done = 0;
  while (done < length) {
    // recv may return fewer bytes than asked, so the loop keeps reading at data + done until all
    // `length` bytes are in; an interrupted call (EINTR) is retried.
    const ssize_t got = ::recv(fd, data + done, length - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      if (done == 0) return Fill::kEndOfStream;
      error = "peer closed in the middle of a value";
      return Fill::kError;
    } else if (errno == ECONNRESET && done == 0) {
      // A client that drops a connection with unread bytes resets it; between
      // values that is just the end of the stream.
      return Fill::kEndOfStream;
    } else if (errno != EINTR) {
      error = std::string("recv: ") + std::strerror(errno);
      return Fill::kError;
    }
  }
  return Fill::kDone;
}

// Big-endian: the bytes 00 00 01 02 decode to 258.
uint32_t DecodeInt32(const char* bytes) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// Every byte read is also appended to request.raw, so the request log shows exactly what arrived,
// including a request that later turns out malformed.
class RequestReader {
 public:
  RequestReader(int fd, ScanRequest& request, std::string& error)
      : m_fd(fd), m_request(request), m_error(error) {}

  // kEndOfStream is only possible for the very first word.
  Fill Word(uint32_t& value, bool first) {
    char bytes[4];
    const Fill fill = ReadExact(m_fd, bytes, sizeof bytes, m_error);
    if (fill == Fill::kEndOfStream && !first) {
      m_error = "peer closed in the middle of a request";
      return Fill::kError;
    }
    if (fill != Fill::kDone) return fill;
    m_request.raw.append(bytes, sizeof bytes);
    value = DecodeInt32(bytes);
    return Fill::kDone;
  }

  // The length is taken as signed, so a word of ffffffff reads as -1 and is refused together with
  // anything above `limit`.
  Fill Bytes(std::string& out, int32_t limit, const char* what) {
    uint32_t word = 0;
    const Fill fill = Word(word, false);
    if (fill != Fill::kDone) return fill;
    const int32_t length = static_cast<int32_t>(word);
    if (length < 0 || length > limit) {
      m_error = std::string("bad ") + what + " length " + std::to_string(length);
      return Fill::kError;
    }
    // Memory grows with the bytes that arrive, a chunk at a time: a request
    // that announces 256 MiB and sends ten bytes costs one chunk.
    const std::size_t total = static_cast<std::size_t>(length);
    out.clear();
    while (out.size() < total) {
      const std::size_t done = out.size();
      out.resize(done + std::min(total - done, kReadChunk));
      // Any short read here is an error. ReadExact leaves the error empty at end of stream, so
      // this fallback names the field being read.
      if (ReadExact(m_fd, &out[done], out.size() - done, m_error) != Fill::kDone) {
        if (m_error.empty()) m_error = std::string("peer closed in the middle of the ") + what;
        return Fill::kError;
      }
    }
    m_request.raw.append(out);
    return Fill::kDone;
  }

 private:
  int m_fd;
  ScanRequest& m_request;
  std::string& m_error;
};

}  // namespace

ReadStatus ReadRequest(int fd, ScanRequest& request, std::string& error) {
  // The request is reset first so that fields of the previous request on the same connection never
  // carry over.
  request = ScanRequest();
  RequestReader reader(fd, request, error);
  const Fill first = reader.Word(request.first, true);
  if (first == Fill::kEndOfStream) return ReadStatus::kEndOfStream;
  if (first != Fill::kDone) return ReadStatus::kMalformed;
  if (request.first != 1) {
    error = "first word is " + std::to_string(request.first) + ", not 1";
    return ReadStatus::kMalformed;
  }
  // The || chain stops at the first field that fails, leaving the message that field set.
  if (reader.Word(request.flags, false) != Fill::kDone ||
      reader.Word(request.third, false) != Fill::kDone ||
      reader.Bytes(request.name, kMaxNameLength, "name") != Fill::kDone ||
      reader.Bytes(request.contents, kMaxContentsLength, "contents") != Fill::kDone) {
    return ReadStatus::kMalformed;
  }
  // Only a non-empty name with empty contents means "read the file": name "/tmp/a" with contents
  // length 0 gives false, while an empty name counts as sent even with no bytes.
  request.contentsSent = request.name.empty() || !request.contents.empty();
  return ReadStatus::kRequest;
}

bool WriteAll(int fd, const char* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    // With MSG_NOSIGNAL a peer that has gone away yields an error (EPIPE) instead of a SIGPIPE
    // that would end the process.
    const ssize_t put = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Writes the two's-complement bits with the most significant byte first: -1 gives ff ff ff ff, and
// 258 gives 00 00 01 02.
void AppendInt32(std::string& out, int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  out += static_cast<char>(bits >> 24);
  out += static_cast<char>(bits >> 16);
  out += static_cast<char>(bits >> 8);
  out += static_cast<char>(bits);
}

void AppendString(std::string& out, const std::string& value) {
  AppendInt32(out, static_cast<int32_t>(value.size()));
  out += value;
}

// Two lowercase digits per byte, high nibble first: bytes 01 and AB give "01ab".
std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

}  // namespace standin
