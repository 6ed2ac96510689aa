/*
 * Implements the test data unit and both halves of the test exchange. TestPdu appends every write
 * to m_buffer and sends it all on Push or Flush, while each read pulls exactly one value's bytes
 * straight from the connection, so SetConnection must come before Push or any read. TestProtocol
 * writes its message as one string and keeps the string it reads back; TestServerProtocol reads a
 * string and writes it back with "re:" in front.
 */
#include "sessions/support/test_protocol.h"

#include <stdexcept>

#include <boost/asio/buffer.hpp>

#include "ipc/transport/qx_ipc.h"
#include "sessions/support/test_server.h"

namespace quvex {
namespace test {

namespace {
// Operations the tests never call throw std::logic_error naming the method, so an unexpected use
// fails at once instead of returning a value.
[[noreturn]] void NotUsed(const char* what) {
  throw std::logic_error(std::string("TestPdu::") + what +
                         " is not used by the session tests");
}
}  // namespace

bool TestPdu::SetConnection(const std::shared_ptr<ipc::QxIPC>& connection) {
  m_connection = connection;
  return true;
}
std::shared_ptr<ipc::QxIPC> TestPdu::GetConnection() { return m_connection; }
bool TestPdu::SetTimeout(const base::QxDeadline& deadline) {
  m_deadline = deadline;
  return true;
}
bool TestPdu::Clear() {
  m_buffer.clear();
  return true;
}
bool TestPdu::Push() {
  if (!m_connection) throw std::logic_error("TestPdu::Push without connection");
  m_connection->Send(boost::asio::buffer(m_buffer.data(), m_buffer.size()),
                     m_deadline.TimeLeft());
  // Clearing after the send lets the same unit build the next message from empty.
  m_buffer.clear();
  return true;
}
bool TestPdu::Flush() { return Push(); }
std::string& TestPdu::GetData() { return m_buffer; }
// A bool goes out as a full 4-byte integer: a value of 1 becomes 00 00 00 01.
bool TestPdu::AddBool(unsigned char value) { return AddInt32(value); }
bool TestPdu::AddInt32(std::int32_t value) {
  // Negative values keep their two's-complement bits: -1 becomes FF FF FF FF.
  m_buffer += BigEndian32(static_cast<uint32_t>(value));
  return true;
}
bool TestPdu::AddInt64(std::int64_t) { NotUsed("AddInt64"); }
// A string is its 4-byte length followed by its bytes: "ab" becomes 00 00 00 02 61 62.
bool TestPdu::AddString(const std::string& value) {
  AddInt32(static_cast<std::int32_t>(value.size()));
  m_buffer += value;
  return true;
}
bool TestPdu::AddBuffer(const char* data, int length) {
  return AddString(std::string(data, static_cast<std::size_t>(length)));
}
bool TestPdu::AddVector(const std::vector<std::string>&) {
  NotUsed("AddVector");
}
bool TestPdu::AppendRaw(const std::string& bytes) {
  m_buffer += bytes;
  return true;
}
bool TestPdu::AppendRaw(const char* data, int length) {
  m_buffer.append(data, static_cast<std::size_t>(length));
  return true;
}
bool TestPdu::AddFile(const std::string&, bool) { NotUsed("AddFile"); }
bool TestPdu::SendFile(const std::string&, int, int) { NotUsed("SendFile"); }
bool TestPdu::AddStringFromFile(const std::string&) {
  NotUsed("AddStringFromFile");
}
// Copies the other unit's bytes not yet sent, without adding a length prefix.
bool TestPdu::AppendPDU(QxPDU* other) { return AppendRaw(other->GetData()); }
bool TestPdu::GetBool() { return GetInt32() != 0; }
std::int32_t TestPdu::GetInt32() {
  unsigned char bytes[4];
  // Reads straight from the connection with the time left on the deadline, which is infinite
  // unless SetTimeout was called.
  m_connection->Receive(boost::asio::buffer(bytes, 4), m_deadline.TimeLeft());
  return static_cast<std::int32_t>((static_cast<uint32_t>(bytes[0]) << 24) |
                                   (static_cast<uint32_t>(bytes[1]) << 16) |
                                   (static_cast<uint32_t>(bytes[2]) << 8) |
                                   static_cast<uint32_t>(bytes[3]));
}
std::int64_t TestPdu::GetInt64() { NotUsed("GetInt64"); }
std::string TestPdu::GetString() {
  const std::int32_t length = GetInt32();
  // Lengths below zero or above 1 MiB (1048576) throw std::domain_error before any payload is
  // read.
  if (length < 0 || length > (1 << 20)) {
    throw std::domain_error("TestPdu::GetString: bad length");
  }
  std::string value(static_cast<std::size_t>(length), '\0');
  // An empty string needs no read after its length.
  if (length > 0) GetBuffer(value);
  return value;
}
void TestPdu::GetVector(std::vector<std::string>&) { NotUsed("GetVector"); }
bool TestPdu::GetBuffer(char* buffer, int length) {
  m_connection->Receive(
      boost::asio::buffer(buffer, static_cast<std::size_t>(length)),
      m_deadline.TimeLeft());
  return true;
}
bool TestPdu::GetBuffer(std::string& buffer) {
  if (buffer.empty()) return true;
  return GetBuffer(&buffer[0], static_cast<int>(buffer.size()));
}
std::string TestPdu::GetLocalAddressAsString() {
  // Without a connection both address getters return "*".
  return m_connection ? m_connection->GetLocalSpec() : "*";
}
std::string TestPdu::GetRemoteAddressAsString() {
  return m_connection ? m_connection->GetRemoteSpec() : "*";
}

TestProtocol::TestProtocol(int id, const std::string& message,
                           Failure failure, int cycles)
    : m_id(id), m_message(message), m_failure(failure), m_cycles(cycles),
      m_done(0) {}

std::unique_ptr<ipc::QxPDU> TestProtocol::NewPDU() {
  return std::unique_ptr<ipc::QxPDU>(new TestPdu);
}

// Done once m_cycles responses have parsed; with cycles 0 it is done before any exchange.
bool TestProtocol::IsDone() const { return m_done >= m_cycles; }

int TestProtocol::GetProtocolId() const { return m_id; }

bool TestProtocol::BuildRequest(ipc::QxPDU* request) {
  switch (m_failure) {
    case kBuildFalse:
      return false;
    case kBuildThrows:
      throw std::runtime_error("test protocol refuses to build");
    case kBuildThrowsOther:
      throw NotAStdException();
    default:
      break;
  }
  return request->AddString(m_message);
}

// kParseFalse fails before reading, so the reply stays unread and m_done does not count it.
bool TestProtocol::ParseResponse(ipc::QxPDU* response) {
  if (m_failure == kParseFalse) return false;
  m_reply = response->GetString();
  ++m_done;
  return true;
}

std::unique_ptr<ipc::QxPDU> TestServerProtocol::NewPDU() {
  return std::unique_ptr<ipc::QxPDU>(new TestPdu);
}

bool TestServerProtocol::BuildResponse(ipc::QxPDU* request,
                                       ipc::QxPDU* response) {
  // A failing server protocol answers nothing and leaves the request unread.
  if (m_fail) return false;
  const std::string message = request->GetString();
  return response->AddString("re:" + message);
}

}  // namespace test
}  // namespace quvex
