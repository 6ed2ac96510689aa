// QxPDU: the abstract protocol data unit.
//
// A session makes two units per exchange through its protocol's NewPDU (one
// for the request, one for the response), binds both to the borrowed
// connection and to the exchange's deadline, and lets the protocol write one
// and read through the other. The encoding itself belongs to the concrete
// unit of the protocols layer; the sessions only ever call SetConnection,
// SetTimeout, Clear and Flush, in that order, and destroy the units when the
// exchange ends.
//
// Thread-safety: a unit belongs to one exchange and is used by the one thread
// that runs it; implementations need no locks.
#ifndef QUVEX_IPC_SESSIONS_QX_PDU_H
#define QUVEX_IPC_SESSIONS_QX_PDU_H

#include <cstdint>
#include <string>
#include <vector>

#include <memory>

namespace quvex {
namespace base {
class QxDeadline;
}  // namespace base

namespace ipc {

class QxIPC;

class QxPDU {
public:
    virtual ~QxPDU() = default;

    // Binding to one exchange. Every later send and receive uses the time
    // left until the deadline given to SetTimeout.
    virtual bool SetConnection(const std::shared_ptr<QxIPC>& connection) = 0;
    virtual std::shared_ptr<QxIPC> GetConnection() = 0;
    virtual bool SetTimeout(const base::QxDeadline& deadline) = 0;

    // Buffer handling: Clear drops unsent bytes, Push sends the whole buffer
    // and empties it, Flush is Push for a finished request or response.
    virtual bool Clear() = 0;
    virtual bool Push() = 0;
    virtual bool Flush() = 0;
    virtual std::string& GetData() = 0;

    // Writers append encoded values to the buffer.
    virtual bool AddBool(unsigned char value) = 0;
    virtual bool AddInt32(std::int32_t value) = 0;
    virtual bool AddInt64(std::int64_t value) = 0;
    virtual bool AddString(const std::string& value) = 0;
    virtual bool AddBuffer(const char* data, int length) = 0;
    virtual bool AddVector(const std::vector<std::string>& values) = 0;
    virtual bool AppendRaw(const std::string& bytes) = 0;
    virtual bool AppendRaw(const char* data, int length) = 0;
    virtual bool AddFile(const std::string& path, bool local) = 0;
    virtual bool SendFile(const std::string& path, int offset, int length) = 0;
    virtual bool AddStringFromFile(const std::string& path) = 0;
    virtual bool AppendPDU(QxPDU* other) = 0;

    // Readers take exactly one value's bytes from the connection.
    virtual bool GetBool() = 0;
    virtual std::int32_t GetInt32() = 0;
    virtual std::int64_t GetInt64() = 0;
    virtual std::string GetString() = 0;
    virtual void GetVector(std::vector<std::string>& out) = 0;
    virtual bool GetBuffer(char* buffer, int length) = 0;
    virtual bool GetBuffer(std::string& buffer) = 0;
    virtual std::string GetLocalAddressAsString() = 0;
    virtual std::string GetRemoteAddressAsString() = 0;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_SESSIONS_QX_PDU_H
