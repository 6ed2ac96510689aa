// The data unit: encoding into the write buffer, decoding straight from the
// connection. See qx_qdp_unit.h for the wire format.
#include "ipc/protocols/qx_qdp_unit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <boost/asio/buffer.hpp>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "ipc/protocols/qx_wire_reading.h"
#include "ipc/transport/qx_ipc_address.h"

namespace quvex {
namespace ipc {

using base::QxException;
using base::QxParameterError;
using base::QxSystemError;

namespace {

// Most significant byte first: 0x01020304 is written as 01 02 03 04.
void PutBigEndian32(char* out, uint32_t value) {
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
}

// The input is unsigned char, so a byte such as 0x80 is not sign-extended before the shift.
uint32_t GetBigEndian32(const unsigned char* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// A size for the 32-bit size field, or the failure `error` that stands in
// its way. Logs and throws QxSystemError(place, error) on failure; a size of
// 2 GiB or more is refused with EOVERFLOW rather than announced truncated.
int32_t AnnouncedSize(int error, uint64_t size, const std::string& log_prefix, const std::string& place) {
  // A size of exactly INT32_MAX passes; 3 GiB (3221225472) becomes EOVERFLOW and is logged and
  // thrown like a stat failure.
  if (error == 0 && size > static_cast<uint64_t>(INT32_MAX)) error = EOVERFLOW;
  if (error != 0) {
    base::LogClass& log = base::IpcLog();
    // The log line is only built when error logging is enabled.
    if (log.IsErrorEnabled()) {
      std::string line = log_prefix + " - failed to stat file: " + std::strerror(error);
      log.Write(base::kLogError, line.c_str());
    }
    throw QxSystemError(place, error);
  }
  return static_cast<int32_t>(size);
}

// The size of the file at `path`, as AnnouncedSize.
int32_t StatForAnnouncement(const std::string& path, const std::string& log_prefix,
                            const std::string& place) {
  struct stat status;
  // errno is taken right after stat, before any other call could change it.
  const int error = ::stat(path.c_str(), &status) != 0 ? errno : 0;
  // On failure st_size is not read; 0 is passed and AnnouncedSize throws anyway.
  return AnnouncedSize(error, error == 0 ? static_cast<uint64_t>(status.st_size) : 0, log_prefix, place);
}

}  // namespace

// The deadline stays undefined until SetTimeout; the receive limit starts at kMaxReplyBytes until
// SetReceiveLimit changes it.
QxQdpUnit::QxQdpUnit() : m_deadline(base::QxTime::UndefinedTag()), m_receiveLimit(kMaxReplyBytes) {}

QxQdpUnit::~QxQdpUnit() = default;

bool QxQdpUnit::SetConnection(const std::shared_ptr<QxIPC>& connection) {
  m_connection = connection;
  return true;
}

std::shared_ptr<QxIPC> QxQdpUnit::GetConnection() { return m_connection; }

bool QxQdpUnit::SetTimeout(const base::QxDeadline& deadline) {
  m_deadline = deadline;
  return true;
}

// Resets the received-byte count as well as the buffer, so the receive limit applies afresh to
// each use of the unit.
bool QxQdpUnit::Clear() {
  m_data.clear();
  m_received = 0;
  return true;
}

void QxQdpUnit::SetReceiveLimit(uint64_t bytes) { m_receiveLimit = bytes; }

void QxQdpUnit::CheckReceiveRoom(uint64_t bytes, const char* reader) const {
  // Checking m_received against the limit first keeps the subtraction from wrapping: with limit
  // 100 and 90 received, 10 more bytes pass and 20 throw.
  if (m_received <= m_receiveLimit && bytes <= m_receiveLimit - m_received) return;
  throw std::domain_error(std::string(reader) + ": more than " + std::to_string(m_receiveLimit) +
                          " bytes from the peer");
}

bool QxQdpUnit::Push() {
  RequireConnection("QdpUnit::Push");
  // The whole buffer goes out within the deadline's remaining time; it is cleared afterwards so
  // the next Push does not send it again.
  m_connection->Send(boost::asio::buffer(m_data.data(), m_data.size()), m_deadline.TimeLeft());
  m_data.clear();
  return true;
}

bool QxQdpUnit::Flush() { return Push(); }

std::string& QxQdpUnit::GetData() { return m_data; }

void QxQdpUnit::AppendInt32(uint32_t value) {
  char bytes[4];
  PutBigEndian32(bytes, value);
  m_data.append(bytes, sizeof bytes);
}

bool QxQdpUnit::AddBool(unsigned char value) {
  AppendInt32(value);
  return true;
}

bool QxQdpUnit::AddInt32(int32_t value) {
  AppendInt32(static_cast<uint32_t>(value));
  return true;
}

// High word first, then low word: -1 goes out as eight 0xff bytes.
bool QxQdpUnit::AddInt64(int64_t value) {
  const uint64_t bits = static_cast<uint64_t>(value);
  AppendInt32(static_cast<uint32_t>(bits >> 32));
  AppendInt32(static_cast<uint32_t>(bits));
  return true;
}

bool QxQdpUnit::AddString(const std::string& value) {
  return AddBuffer(value.data(), static_cast<int>(value.size()));
}

bool QxQdpUnit::AddBuffer(const char* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) {
    throw QxParameterError("QdpUnit::AddBuffer", "length", std::to_string(length));
  }
  // One reservation for prefix and bytes avoids a second growth of the buffer.
  m_data.reserve(m_data.size() + 4 + static_cast<std::size_t>(length));
  AppendInt32(static_cast<uint32_t>(length));
  // A zero length writes only the prefix, so data may be null then.
  if (length > 0) m_data.append(data, static_cast<std::size_t>(length));
  return true;
}

bool QxQdpUnit::AddVector(const std::vector<std::string>& values) {
  if (!AddInt32(static_cast<int32_t>(values.size()))) return false;
  for (const std::string& value : values) {
    if (!AddString(value)) return false;
  }
  return true;
}

// Raw bytes carry no length prefix; the peer must know their size by other means.
bool QxQdpUnit::AppendRaw(const std::string& bytes) {
  m_data.append(bytes);
  return true;
}

bool QxQdpUnit::AppendRaw(const char* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) {
    throw QxParameterError("QdpUnit::AppendRaw", "length", std::to_string(length));
  }
  if (length > 0) m_data.append(data, static_cast<std::size_t>(length));
  return true;
}

bool QxQdpUnit::AppendPDU(QxPDU* other) {
  if (other == nullptr) throw QxParameterError("QdpUnit::AppendPDU", "other", "null");
  // Copy first: appending a unit to itself must double its bytes, not read
  // from a buffer that is growing under the copy.
  const std::string bytes = other->GetData();
  m_data.append(bytes);
  return true;
}

// The path always goes first; in local mode a size of 0 follows and no contents are sent.
bool QxQdpUnit::AddFile(const std::string& path, bool local) {
  m_data.reserve(m_data.size() + path.size() + 8);
  AddString(path);
  if (local) {
    if (!AddInt32(0)) throw QxException("AddFile: AddInt32 in local mode");
    return true;
  }
  // The size measured here is both announced and the exact number of bytes sent after it.
  const int32_t size = StatForAnnouncement(path, "AddFile(" + path + " 0)", "AddFile(" + path + ")");
  AnnounceContents(path, size);
  if (!PushWithAnnouncedBytes(path, size)) throw QxException("AddFile: SendFile");
  return true;
}

// The size comes from the caller, not from stat; AnnouncedSize with error 0 only refuses sizes
// above INT32_MAX.
bool QxQdpUnit::AddOpenFile(const std::string& name, int fd, uint64_t size) {
  m_data.reserve(m_data.size() + name.size() + 8);
  AddString(name);
  const int32_t announced = AnnouncedSize(0, size, "AddFile(" + name + " 0)", "AddFile(" + name + ")");
  AnnounceContents(name, announced);
  if (!PushWithAnnouncedBytes(fd, announced)) throw QxException("AddFile: SendFile");
  return true;
}

void QxQdpUnit::AnnounceContents(const std::string& name, int32_t size) {
  // In content mode a 0 size is refused, so PushWithAnnouncedBytes(fd, ...) never receives 0 from
  // AddOpenFile.
  if (size == 0) throw QxException("AddFile(" + name + "): an empty file cannot be sent by its contents");
  if (!AddInt32(size)) throw QxException("AddFile: AddInt32");
}

// Only a length and the file's bytes, with no name, so it reads on the wire like a string; an
// empty file is allowed here and goes out as length 0 through Push.
bool QxQdpUnit::AddStringFromFile(const std::string& path) {
  const int32_t size = StatForAnnouncement(path, "AddStringFromFile(" + path + ")",
                                           "AddStringFromFile(" + path + ")");
  if (!AddInt32(size)) throw QxException("AddStringFromFile: AddInt32");
  if (!PushWithAnnouncedBytes(path, size)) throw QxException("AddStringFromFile: SendFile");
  return true;
}

bool QxQdpUnit::PushWithAnnouncedBytes(const std::string& path, int32_t size) {
  // An empty file is complete once its size 0 is out; the connection would
  // refuse an empty region, failing a valid request.
  if (size == 0) return Push();
  RequireConnection("QdpUnit::Push");
  // Exactly the announced size: a file that grew meanwhile must not put more
  // bytes on the stream than the peer expects (length 0 would mean "to the
  // end"); one that shrank makes SendFile report false. The connection may
  // put the header and a small file out in one write: over TCP that is one
  // segment instead of two, the same bytes.
  const bool sent = m_connection->SendWithFile(boost::asio::buffer(m_data.data(), m_data.size()), path.c_str(), 0,
                                               size, m_deadline.TimeLeft());
  // The buffer is cleared whether or not the send succeeded.
  m_data.clear();
  return sent;
}

bool QxQdpUnit::PushWithAnnouncedBytes(int fd, int32_t size) {
  RequireConnection("QdpUnit::Push");
  // Exactly the announced size, as above.
  const bool sent =
      m_connection->SendWithOpenFile(boost::asio::buffer(m_data.data(), m_data.size()), fd, 0, size, m_deadline.TimeLeft());
  m_data.clear();
  return sent;
}

// Buffered bytes are pushed first so they precede the file region on the stream; Push throws when
// no connection is set, so the connection exists for the SendFile call.
bool QxQdpUnit::SendFile(const std::string& path, int offset, int length) {
  Push();
  return m_connection->SendFile(path.c_str(), offset, length, m_deadline.TimeLeft());
}

void QxQdpUnit::RequireConnection(const char* place) const {
  if (!m_connection) throw QxParameterError(place, "connection", "null");
}

void QxQdpUnit::Receive(const char* reader, char* data, std::size_t length) {
  // A zero length returns before the limit check and any I/O.
  if (length == 0) return;
  CheckReceiveRoom(length, reader);
  // The fields of a reply that has arrived are in memory already: taken
  // without reading the clock for a deadline that cannot matter to them.
  if (!m_connection->TakeBuffered(data, length)) {
    m_connection->Receive(boost::asio::buffer(data, length), m_deadline.TimeLeft());
  }
  // The counter grows only after the bytes arrived; a throwing receive leaves it unchanged.
  m_received += length;
}

bool QxQdpUnit::GetBool() { return GetInt32() != 0; }

int32_t QxQdpUnit::GetInt32() {
  RequireConnection("QdpUnit::GetInt32");
  unsigned char bytes[4];
  Receive("QdpUnit::GetInt32", reinterpret_cast<char*>(bytes), sizeof bytes);
  return static_cast<int32_t>(GetBigEndian32(bytes));
}

int64_t QxQdpUnit::GetInt64() {
  RequireConnection("QdpUnit::GetInt64");
  unsigned char bytes[8];
  Receive("QdpUnit::GetInt64", reinterpret_cast<char*>(bytes), sizeof bytes);
  const uint64_t high = GetBigEndian32(bytes);
  const uint64_t low = GetBigEndian32(bytes + 4);
  // The first four bytes are the high word: 00 00 00 01 00 00 00 02 gives 4294967298.
  return static_cast<int64_t>((high << 32) | low);
}

std::string QxQdpUnit::GetString() {
  RequireConnection("QdpUnit::GetString");
  const int32_t length = GetInt32();
  // The range is checked before CheckReceiveRoom, so a negative length never reaches the unsigned
  // cast.
  if (length < 0 || length > kMaxWireStringLength) {
    throw std::domain_error("QdpUnit::GetString: invalid string length " + std::to_string(length));
  }
  // The room is checked before GetChunked reads, so a length beyond the remaining limit fails
  // without reading its bytes.
  CheckReceiveRoom(static_cast<uint64_t>(length), "QdpUnit::GetString");
  std::string value;
  GetChunked(this, length, value);
  return value;
}

void QxQdpUnit::GetVector(std::vector<std::string>& out) {
  RequireConnection("QdpUnit::GetVector");
  const int32_t count = GetInt32();
  if (count < 0) {
    throw std::domain_error("QdpUnit::GetVector: invalid count " + std::to_string(count));
  }
  if (count > kMaxWireVectorEntries) {
    throw std::domain_error("QdpUnit::GetVector: invalid count " + std::to_string(count) + " (more than " +
                            std::to_string(kMaxWireVectorEntries) + ")");
  }
  // out is cleared only after the count passes its checks; a GetString failing mid-loop leaves the
  // strings read so far in out.
  out.clear();
  out.reserve(ReserveAhead(count));
  for (int32_t i = 0; i < count; ++i) out.push_back(GetString());
}

bool QxQdpUnit::GetBuffer(char* buffer, int length) {
  if (!m_connection || buffer == nullptr) {
    throw QxParameterError("QdpUnit::GetBuffer(" + std::to_string(length) + ")",
                           buffer == nullptr ? "buffer" : "connection", "null");
  }
  if (length < 0) {
    throw QxParameterError("QdpUnit::GetBuffer(" + std::to_string(length) + ")", "length",
                           std::to_string(length));
  }
  // A length of 0 reads nothing, because Receive returns early.
  Receive("QdpUnit::GetBuffer", buffer, static_cast<std::size_t>(length));
  return true;
}

bool QxQdpUnit::GetBuffer(std::string& buffer) {
  if (!m_connection) {
    throw QxParameterError("QdpUnit::GetBuffer(" + std::to_string(buffer.size()) + ")",
                           "connection", "null");
  }
  // Reads exactly buffer.size() bytes into the caller's sized string; for an empty string Receive
  // returns at once, so nothing is written through &buffer[0].
  Receive("QdpUnit::GetBuffer", &buffer[0], buffer.size());
  return true;
}

std::string QxQdpUnit::GetLocalAddressAsString() {
  RequireConnection("QdpUnit::GetLocalAddressAsString");
  // The local address spec is the connection's, not read from the stream.
  return m_connection->GetLocalSpec();
}

std::string QxQdpUnit::GetRemoteAddressAsString() {
  RequireConnection("QdpUnit::GetRemoteAddressAsString");
  return m_connection->GetRemoteSpec();
}

}  // namespace ipc
}  // namespace quvex
