// The protocol data unit of every protocol of the system, and its wire encoding.
//
// A QxQdpUnit carries one direction of one exchange. Writers append encoded
// values to an in-memory buffer that leaves in one send on Push (or Flush, or a
// file operation); readers take exactly the bytes of one value from the
// connection, which reads a reply ahead as a whole where it has arrived (one
// system call for all its fields; see QxSocket). The encoding has no framing and
// no type tags; both ends agree on the sequence of values:
//
//   32-bit integer    4 bytes, big-endian
//   64-bit integer    8 bytes, big-endian
//   boolean or byte   the byte widened to an unsigned 32-bit integer
//   string, buffer    32-bit length, then the bytes (no NUL, no conversion)
//   string vector     32-bit count, then each string
//   file              name as a string, 32-bit size, then exactly size bytes
//   file name only    name as a string, then the 32-bit integer 0
//
// Every send and receive is bounded by the time left until the unit's deadline
// at the moment of the call; a passed deadline gives no time at all, so a
// hostile or stalled peer ends within the exchange's deadline. Fields that the
// connection has already read ahead are taken without a look at the clock:
// they cost no wait, and the read that brought them looked at the deadline.
//
// Lengths read from the peer are checked before anything is allocated: a
// negative length or one above kMaxWireStringLength is refused with a
// std::domain_error that names the reader, and strings are received in chunks so
// that memory follows the bytes that really arrive. The readers take at most a
// set number of bytes from the peer between two Clear calls (kMaxReplyBytes
// unless SetReceiveLimit says otherwise); a read that would go beyond fails with
// a std::domain_error that names the reader, before anything of it is received,
// so no reply can grow without bound however it is made up.
//
// Thread-safety: a unit belongs to one exchange and is used by one thread at a
// time; it has no locks. The connection it shares is used by that exchange only.
#ifndef QUVEX_IPC_PROTOCOLS_QX_QDP_UNIT_H_
#define QUVEX_IPC_PROTOCOLS_QX_QDP_UNIT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/qx_time.h"
#include "ipc/sessions/qx_pdu.h"
#include "ipc/transport/qx_ipc.h"

namespace quvex {
namespace ipc {

class QxQdpUnit : public QxPDU {
 public:
  QxQdpUnit();
  ~QxQdpUnit() override;

  QxQdpUnit(const QxQdpUnit&) = delete;
  QxQdpUnit& operator=(const QxQdpUnit&) = delete;

  // Binding (done by the session once per exchange).
  bool SetConnection(const std::shared_ptr<QxIPC>& connection) override;
  std::shared_ptr<QxIPC> GetConnection() override;
  bool SetTimeout(const base::QxDeadline& deadline) override;

  // Buffer handling. Clear empties the buffer and starts a new count of the
  // bytes received. Push sends the whole buffer in one Send and empties it; a
  // failed send throws and keeps the buffer. Without a connection it throws
  // QxParameterError("QdpUnit::Push", "connection", "null").
  bool Clear() override;
  bool Push() override;
  bool Flush() override;
  std::string& GetData() override;

  // Writers: append to the buffer, never touch the connection.
  bool AddBool(unsigned char value) override;
  bool AddInt32(int32_t value) override;
  bool AddInt64(int64_t value) override;
  bool AddString(const std::string& value) override;
  bool AddBuffer(const char* data, int length) override;
  bool AddVector(const std::vector<std::string>& values) override;
  bool AppendRaw(const std::string& bytes) override;
  bool AppendRaw(const char* data, int length) override;
  bool AppendPDU(QxPDU* other) override;

  // File operations: the buffered header is pushed first, then the file's bytes
  // go straight from the file through the connection's SendFile.
  //
  // AddFile(path, true) appends the name and the size 0 (the peer reads the file
  // by name). AddFile(path, false) appends the name and the size, pushes, and
  // sends exactly that many bytes. A file of 2 GiB or more cannot be announced
  // in the 32-bit size field and is refused with QxSystemError(EOVERFLOW); a
  // status failure logs one ERROR line on the "ipc" channel and throws
  // QxSystemError with the place "AddFile(" + path + ")". A file that shrank
  // after its size was announced fails with QxException("AddFile: SendFile").
  // An empty file has no contents to send: its name stays in the buffer,
  // nothing is pushed, and QxException("AddFile(" + path + "): an empty file
  // cannot be sent by its contents") is thrown (the size 0 would make the peer
  // take the request for a name-only one and judge its own file of that name).
  bool AddFile(const std::string& path, bool local) override;
  // AddFile(name, false) for a file the caller has opened for reading and
  // whose size it took from that descriptor: the name is only announced,
  // never resolved, and exactly `size` bytes are read from `fd`. The same
  // refusals as AddFile (EOVERFLOW, an empty file, a file that shrank).
  bool AddOpenFile(const std::string& name, int fd, uint64_t size);
  bool SendFile(const std::string& path, int offset, int length) override;
  bool AddStringFromFile(const std::string& path) override;

  // Readers. Without a connection they throw QxParameterError with the place
  // "QdpUnit::" + the operation's name; transport failures pass through.
  bool GetBool() override;
  int32_t GetInt32() override;
  int64_t GetInt64() override;
  std::string GetString() override;
  void GetVector(std::vector<std::string>& out) override;
  bool GetBuffer(char* buffer, int length) override;
  bool GetBuffer(std::string& buffer) override;
  std::string GetLocalAddressAsString() override;
  std::string GetRemoteAddressAsString() override;

  // The most bytes the readers take from the peer between two Clear calls
  // (kMaxReplyBytes at construction); a protocol that sent a body the peer
  // may return raises it by that body's size.
  void SetReceiveLimit(uint64_t bytes);
  uint64_t GetReceiveLimit() const { return m_receiveLimit; }
  // Bytes taken from the peer since construction or the last Clear.
  uint64_t GetReceivedBytes() const { return m_received; }
  // Throws std::domain_error(std::string(reader) + ": more than <limit> bytes
  // from the peer") when `bytes` more would go beyond the limit.
  void CheckReceiveRoom(uint64_t bytes, const char* reader) const;

 private:
  // Throws QxParameterError(place, "connection", "null") when unbound.
  void RequireConnection(const char* place) const;
  // Receives exactly `length` bytes within the deadline and the receive
  // limit; `reader` names the caller in the error of the limit.
  void Receive(const char* reader, char* data, std::size_t length);
  void AppendInt32(uint32_t value);
  // Pushes the buffered bytes (ending with the announced size), then sends
  // the file's first `size` bytes; false when the file is now shorter.
  bool PushWithAnnouncedBytes(const std::string& path, int32_t size);
  bool PushWithAnnouncedBytes(int fd, int32_t size);
  // Appends the announced size of a file sent by its contents, refusing
  // what AddFile refuses.
  void AnnounceContents(const std::string& name, int32_t size);

  std::string m_data;
  std::shared_ptr<QxIPC> m_connection;
  base::QxDeadline m_deadline;
  uint64_t m_receiveLimit;
  uint64_t m_received = 0;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_QX_QDP_UNIT_H_
