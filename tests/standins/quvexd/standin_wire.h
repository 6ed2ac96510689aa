// Byte handling of the stand-in scanner, written by hand from the scan
// protocol's wire layout (not with the project's data unit, so that a misreading
// of the layout cannot hide by being repeated on both sides).
//
// Request: int32 1, int32 flag word, int32 0, name (int32 length + bytes),
// contents (int32 length + bytes). All integers big-endian.
// Reply:   int32 result; [viruses]; [short viruses]; [report]; [ext codes];
//          [cured body]; each optional part only when the request asked for it.
//
// Thread-safety: plain functions on the caller's descriptor and values.
#ifndef QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_WIRE_H_
#define QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_WIRE_H_

#include <cstdint>
#include <string>

namespace standin {

// Request flag bits the stand-in honours.
constexpr uint32_t kReqViruses = 0x00000001u;
constexpr uint32_t kReqReport = 0x00000002u;
constexpr uint32_t kReqExtCodes = 0x00000004u;
constexpr uint32_t kReqCure = 0x00000040u;
constexpr uint32_t kReqShortViruses = 0x00400000u;

// Longest name and contents the stand-in accepts in a request.
constexpr int32_t kMaxNameLength = 64 * 1024;
constexpr int32_t kMaxContentsLength = 256 * 1024 * 1024;

struct ScanRequest {
  uint32_t first = 0;
  uint32_t flags = 0;
  uint32_t third = 0;
  std::string name;
  std::string contents;
  // False when only the name travelled (a name and a contents length of 0):
  // the stand-in then reads the file itself.
  bool contentsSent = false;
  // Every byte of the request as received, for the request log.
  std::string raw;
};

enum class ReadStatus { kRequest, kEndOfStream, kMalformed };

// Reads one whole request from fd. kEndOfStream when the peer closed before the
// first byte; kMalformed (with `error` set) for a bad field, a short read or a
// read error.
ReadStatus ReadRequest(int fd, ScanRequest& request, std::string& error);

// Writes all bytes; false on error (the peer went away).
bool WriteAll(int fd, const char* data, std::size_t length);

void AppendInt32(std::string& out, int32_t value);
void AppendString(std::string& out, const std::string& value);

std::string ToHex(const std::string& bytes);

}  // namespace standin

#endif  // QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_WIRE_H_
