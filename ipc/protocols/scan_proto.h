// The client side of quvexd's scan protocol: one object scanned per instance.
//
// An object is a file that quvexd reads itself (only its name is sent), a file
// whose contents are sent, or a memory body. The caller constructs a ScanProto,
// selects the object, runs it once through a session (in this system through
// BalancedConnections::Send) and reads the results. The protocol id is 0, so no
// handshake precedes the request.
//
// Request (big-endian int32 words and length-prefixed strings):
//   1, flag word, 0, name (empty for a body), contents (length + bytes; a
//   name-only request sends length 0 and no bytes).
// Reply, in this order whatever the bit order of the options:
//   result code; [viruses]; [short viruses]; [report]; [extended codes];
//   [cured body: only when the result has 0x100 or 0x80000 and the request
//   carried the contents].
//
// Every count and length of the reply is checked before it is used: negative
// values end the reply with the texts below, and so do counts above the cap of
// their list (kMaxScanViruses and the others below, with " (<count> is more
// than <cap>)" appended); lists reserve room for only a few entries and grow as
// entries really arrive; the cured body and every string are received in
// chunks. The whole reply may hold at most kMaxReplyBytes bytes plus the size of
// the contents the request carried (the most a cured body can need), and the
// exchange's deadline bounds the time it takes, so neither a hostile peer's
// announcements nor an endless stream from it can hold the caller's memory or
// thread for long.
//
// Errors: std::invalid_argument for bad arguments and an unknown kind letter,
// std::domain_error for a bad reply, transport errors as the unit throws them.
// The session that ran the exchange discards the connection after any of them.
//
// Thread-safety: an instance is used by one thread at a time; the ScanConf is
// only read. Many threads run their own instances through one shared set.
#ifndef QUVEX_IPC_PROTOCOLS_SCAN_PROTO_H_
#define QUVEX_IPC_PROTOCOLS_SCAN_PROTO_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipc/protocols/qx_qdp_protocol.h"
#include "ipc/protocols/scan_conf.h"
#include "ipc/protocols/scan_result_codes.h"

namespace quvex {
namespace ipc {

// Scan options (the constructor's option bits). Both callers of the system pass
// 30: viruses, report, extended codes and short viruses.
constexpr int kScanOptRestoreDeleted = 0x01;  // recreate a deleted file empty
constexpr int kScanOptViruses = 0x02;
constexpr int kScanOptReport = 0x04;
constexpr int kScanOptExtCodes = 0x08;
constexpr int kScanOptShortViruses = 0x10;

// The most entries of each list of a reply; far above anything a scanner
// reports for one object.
constexpr int32_t kMaxScanViruses = 65536;
constexpr int32_t kMaxScanShortViruses = 65536;
constexpr int32_t kMaxScanReportLines = 65536;
constexpr int32_t kMaxScanExtCodes = 65536;

// One entry of the infection records sent to the control agent.
struct QxInfection {
  std::string name;
  mobex::QxInfectionType kind;
  int32_t treatment;
};

class ScanProto : public QxQdpClientProtocol {
 public:
  using ExtCodes = std::vector<std::pair<int32_t, int32_t>>;
  using ShortViruses = std::vector<std::pair<std::string, mobex::QxScanStatName>>;
  using Infections = std::vector<QxInfection>;

  // conf must outlive the object. Null conf: std::invalid_argument
  // "ScanProto::ScanProto: conf argument is zero!". The flag word and the report
  // limit are taken from conf now; later changes of conf do not reach the scan.
  ScanProto(const ScanConf* conf, int options);
  ~ScanProto() override;

  ScanProto(const ScanProto&) = delete;
  ScanProto& operator=(const ScanProto&) = delete;

  // Selects a file by name (NUL-terminated; not copied: it must stay valid until
  // the run is over) and resets the results. Null: std::invalid_argument
  // "ScanProto::SetFilename: invalid data argument".
  void SetFilename(const char* name);
  // Selects a file the caller has opened (not owned; it must stay open until
  // the run is over) under the name `name` (as SetFilename), with `size`
  // taken from that descriptor. A request with the contents reads them from
  // the descriptor itself when it is open for reading (at offsets of its
  // own: the descriptor's offset stays), else from the descriptor's file
  // opened again for reading through it (so `fd` may be an O_PATH
  // descriptor, which needs no read permission before the scan sends
  // contents), and announces `size`; a name-only request sends the
  // name, which the caller has checked. With the scan type Auto a name too
  // long to be opened in one call always takes the contents (scan_conf.h).
  // A negative fd: std::invalid_argument
  // "ScanProto::SetFile: invalid descriptor argument".
  void SetFile(const char* name, int fd, uint64_t size);
  // As SetFile, and the request carries the contents whatever the scan type
  // and the connection: for a file whose name may lead to another file by
  // the time quvexd would open it.
  void SetFileContents(const char* name, int fd, uint64_t size);
  // Selects a memory body (not copied) and resets the results. Null data or a
  // negative size: std::invalid_argument "ScanProto::SetBody: invalid data
  // argument" / "ScanProto::SetBody: invalid size argument". Size 0 is valid.
  void SetBody(const char* data, int size);
  // Result code 0 and every result list emptied.
  void Reset();

  int GetProtocolId() const override;
  bool BuildRequest(QxPDU* request) override;
  bool ParseResponse(QxPDU* response) override;

  int32_t GetResultCode() const { return m_resultCode; }
  // True only for the result code 0x100000 exactly.
  bool IsClean() const { return m_resultCode == kResultClean; }
  const std::vector<std::string>& GetViruses() const { return m_viruses; }
  const std::vector<std::string>& GetReport() const { return m_report; }
  const ExtCodes& GetExtCodes() const { return m_extCodes; }
  const ShortViruses& GetShortViruses() const { return m_shortViruses; }
  const Infections& GetInfections() const { return m_infections; }
  bool GetWasCured() const { return m_wasCured; }
  // True when the last request carried only the file name.
  bool IsNameOnly() const { return m_nameOnly; }
  uint32_t GetFlags() const { return m_flags; }
  // The object as quvexd returned it after a cure (may hold NUL bytes). When the
  // request carried only the name, or nothing was cured: std::domain_error
  // "ScanProto::GetCuredBody: invalid call preconditions".
  const std::string& GetCuredBody() const;

  // Removes one trailing NUL, then one trailing LF, then one trailing CR, each
  // only when it is then the last byte.
  static void TrimDaemonString(std::string& text);

 private:
  uint32_t BuildFlags() const;
  bool DecideNameOnly(QxPDU* unit) const;
  // The contents of the SetFile descriptor's file into the request.
  void AddOpenFile(QxPDU* unit) const;
  const char* ObjectNameForLog() const;
  // Bytes of contents a request carries (after DecideNameOnly).
  uint64_t ContentsSize() const;

  void ReadResultCode(QxPDU* unit);
  void ReadViruses(QxPDU* unit);
  void ReadShortViruses(QxPDU* unit);
  void ReadReport(QxPDU* unit);
  void ReadExtCodes(QxPDU* unit);
  // Reads the cured body (when the request carried the contents) and handles a
  // deleted file: the reply's last part, after the extended codes.
  void ReceiveExtCodes(QxPDU* unit);
  void RestoreDeletedFile() const;
  void LogSummary() const;

  const ScanConf* m_conf;
  const char* m_object = nullptr;
  int32_t m_size = 0;
  bool m_isFile = false;
  // The caller's descriptor of the file (SetFile), -1 for SetFilename.
  int m_fd = -1;
  uint64_t m_fileSize = 0;
  // The SetFile descriptor's contents go whatever the scan type.
  bool m_contentsAsked = false;
  int32_t m_options;
  int32_t m_resultCode = 0;
  std::vector<std::string> m_viruses;
  std::vector<std::string> m_report;
  ExtCodes m_extCodes;
  ShortViruses m_shortViruses;
  Infections m_infections;
  std::string m_curedBody;
  bool m_wasCured = false;
  uint32_t m_flags = 0;
  int64_t m_reportLimit = 0;
  bool m_nameOnly = false;
  // Bytes of contents the last request carried (0 for a name-only request).
  uint64_t m_sentBytes = 0;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_SCAN_PROTO_H_
