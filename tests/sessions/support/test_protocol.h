// A tiny protocol and data unit for the session tests.
//
// TestPdu buffers what is written (32-bit big-endian integers and
// length-prefixed strings) and sends it on Flush; readers take exactly one
// value's bytes from the connection. TestProtocol sends one string and reads
// the test server's reply ("re:" + the string); its id, failures and number
// of cycles are chosen per test.
//
// Thread-safety: one protocol object and its units per exchange, used by one
// thread.
#ifndef QUVEX_TESTS_SESSIONS_SUPPORT_TEST_PROTOCOL_H_
#define QUVEX_TESTS_SESSIONS_SUPPORT_TEST_PROTOCOL_H_

#include <memory>
#include <string>

#include "base/qx_time.h"
#include "ipc/sessions/qx_protocol.h"

namespace quvex {
namespace test {

class TestPdu : public ipc::QxPDU {
 public:
  bool SetConnection(const std::shared_ptr<ipc::QxIPC>& connection) override;
  std::shared_ptr<ipc::QxIPC> GetConnection() override;
  bool SetTimeout(const base::QxDeadline& deadline) override;
  bool Clear() override;
  bool Push() override;
  bool Flush() override;
  std::string& GetData() override;
  bool AddBool(unsigned char value) override;
  bool AddInt32(std::int32_t value) override;
  bool AddInt64(std::int64_t value) override;
  bool AddString(const std::string& value) override;
  bool AddBuffer(const char* data, int length) override;
  bool AddVector(const std::vector<std::string>& values) override;
  bool AppendRaw(const std::string& bytes) override;
  bool AppendRaw(const char* data, int length) override;
  bool AddFile(const std::string& path, bool local) override;
  bool SendFile(const std::string& path, int offset, int length) override;
  bool AddStringFromFile(const std::string& path) override;
  bool AppendPDU(QxPDU* other) override;
  bool GetBool() override;
  std::int32_t GetInt32() override;
  std::int64_t GetInt64() override;
  std::string GetString() override;
  void GetVector(std::vector<std::string>& out) override;
  bool GetBuffer(char* buffer, int length) override;
  bool GetBuffer(std::string& buffer) override;
  std::string GetLocalAddressAsString() override;
  std::string GetRemoteAddressAsString() override;

 private:
  std::shared_ptr<ipc::QxIPC> m_connection;
  base::QxDeadline m_deadline{base::kDeadlineInfinite};
  std::string m_buffer;
};

// Thrown by TestProtocol for the "throws something that is not a
// std::exception" case.
struct NotAStdException {};

class TestProtocol : public ipc::QxClientProtocol {
 public:
  enum Failure {
    kNone,
    kBuildFalse,      // BuildRequest returns false
    kParseFalse,      // ParseResponse returns false
    kBuildThrows,     // BuildRequest throws std::runtime_error
    kBuildThrowsOther // BuildRequest throws NotAStdException
  };

  TestProtocol(int id, const std::string& message, Failure failure = kNone,
               int cycles = 1);

  std::unique_ptr<ipc::QxPDU> NewPDU() override;
  bool IsDone() const override;
  int GetProtocolId() const override;
  bool BuildRequest(ipc::QxPDU* request) override;
  bool ParseResponse(ipc::QxPDU* response) override;

  const std::string& Reply() const { return m_reply; }
  int Cycles() const { return m_done; }

 private:
  const int m_id;
  const std::string m_message;
  const Failure m_failure;
  const int m_cycles;
  int m_done;
  std::string m_reply;
};

// Server side of the same exchange: reads the string, answers "re:" + it.
class TestServerProtocol : public ipc::QxServerProtocol {
 public:
  explicit TestServerProtocol(int id, bool fail = false)
      : m_id(id), m_fail(fail) {}
  std::unique_ptr<ipc::QxPDU> NewPDU() override;
  bool IsDone() const override { return true; }
  int GetProtocolId() const override { return m_id; }
  bool BuildResponse(ipc::QxPDU* request, ipc::QxPDU* response) override;

 private:
  const int m_id;
  const bool m_fail;
};

}  // namespace test
}  // namespace quvex

#endif  // QUVEX_TESTS_SESSIONS_SUPPORT_TEST_PROTOCOL_H_
