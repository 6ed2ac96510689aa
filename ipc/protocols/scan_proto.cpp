// The scan protocol of quvexd: request building and reply parsing.
//
// The reply has no framing: its parts follow one another in a fixed order, each
// present only when the request asked for it, so the parser must read exactly
// the parts the options announce, in that order (which differs from the bit
// order of the request flags).
#include "ipc/protocols/scan_proto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "base/qx_beneath.h"
#include "base/qx_descriptor.h"
#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "base/qx_open_without_links.h"
#include "ipc/protocols/qx_protocol_ids.h"
#include "ipc/protocols/qx_qdp_unit.h"
#include "ipc/protocols/qx_wire_reading.h"
#include "ipc/transport/qx_ipc.h"
#include "ipc/transport/qx_ipc_address.h"

namespace quvex {
namespace ipc {

namespace {

// Request flag bits.
constexpr uint32_t kFlagBase = 0x80000000u;
constexpr uint32_t kFlagViruses = 0x00000001u;
constexpr uint32_t kFlagReport = 0x00000002u;
constexpr uint32_t kFlagExtCodes = 0x00000004u;
constexpr uint32_t kFlagShortViruses = 0x00400000u;  // QUVEXD_RETURN_SHORT_VIRUSES
constexpr uint32_t kFlagBit26 = 0x04000000u;
constexpr uint32_t kFlagHeuristic = 0x00000008u;
constexpr uint32_t kFlagCure = 0x00000040u;

const char kErrViruses[] = "ScanProto::ParseResponse: invalid number of viruses";
const char kErrReport[] = "ScanProto::ParseResponse: invalid number of report lines";
const char kErrExtCodes[] = "ScanProto::ParseResponse: invalid number of ext codes";

std::string Hex(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<uint32_t>(value));
  return text;
}

// Written with its length: the scanner's strings may hold a NUL.
void Debug(const std::string& line) { base::Log.Write(base::kLogDebug, line); }

}  // namespace

ScanProto::ScanProto(const ScanConf* conf, int options) : m_conf(conf), m_options(options) {
  if (conf == nullptr) throw std::invalid_argument("ScanProto::ScanProto: conf argument is zero!");
  m_flags = BuildFlags();
  m_reportLimit = conf->GetReportMaxSize();
}

ScanProto::~ScanProto() = default;

uint32_t ScanProto::BuildFlags() const {
  uint32_t flags = kFlagBase;
  if (m_options & kScanOptViruses) flags |= kFlagViruses;
  if (m_options & kScanOptReport) flags |= kFlagReport;
  if (m_options & kScanOptExtCodes) flags |= kFlagExtCodes;
  if (m_options & kScanOptShortViruses) flags |= kFlagShortViruses;
  if (m_conf->UseRequestBit26()) flags |= kFlagBit26;
  if (m_conf->IsHeuristicAnalysis()) flags |= kFlagHeuristic;
  if (m_conf->IsCureAllowed()) flags |= kFlagCure;
  return flags;
}

void ScanProto::SetFilename(const char* name) {
  if (name == nullptr) throw std::invalid_argument("ScanProto::SetFilename: invalid data argument");
  m_object = name;
  m_size = 0;
  m_isFile = true;
  m_fd = -1;
  m_fileSize = 0;
  m_contentsAsked = false;
  Reset();
}

void ScanProto::SetFile(const char* name, int fd, uint64_t size) {
  if (fd < 0) throw std::invalid_argument("ScanProto::SetFile: invalid descriptor argument");
  SetFilename(name);
  m_fd = fd;
  m_fileSize = size;
}

void ScanProto::SetFileContents(const char* name, int fd, uint64_t size) {
  SetFile(name, fd, size);
  m_contentsAsked = true;
}

void ScanProto::SetBody(const char* data, int size) {
  if (data == nullptr) throw std::invalid_argument("ScanProto::SetBody: invalid data argument");
  if (size < 0) throw std::invalid_argument("ScanProto::SetBody: invalid size argument");
  m_object = data;
  m_size = size;
  m_isFile = false;
  m_fd = -1;
  m_contentsAsked = false;
  Reset();
}

void ScanProto::Reset() {
  m_resultCode = 0;
  m_viruses.clear();
  m_report.clear();
  m_extCodes.clear();
  m_shortViruses.clear();
  m_infections.clear();
}

int ScanProto::GetProtocolId() const { return kProtocolIdScan; }

const std::string& ScanProto::GetCuredBody() const {
  if (m_nameOnly || !m_wasCured) {
    throw std::domain_error("ScanProto::GetCuredBody: invalid call preconditions");
  }
  return m_curedBody;
}

void ScanProto::TrimDaemonString(std::string& text) {
  if (!text.empty() && text.back() == '\0') text.pop_back();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
}

const char* ScanProto::ObjectNameForLog() const { return m_isFile ? m_object : "-data-"; }

uint64_t ScanProto::ContentsSize() const {
  if (m_nameOnly) return 0;
  if (!m_isFile) return static_cast<uint64_t>(m_size);
  if (m_fd >= 0) return m_fileSize;
  struct stat status;
  return ::stat(m_object, &status) == 0 && status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

bool ScanProto::DecideNameOnly(QxPDU* unit) const {
  if (m_contentsAsked) return false;
  const bool debug = base::Log.IsDebugEnabled();
  switch (m_conf->GetScanType()) {
    case Auto: {
      if (debug) Debug("Type of scan is Auto");
      if (!m_isFile) return false;
      // quvexd opens a file sent by name in one call, which the kernel
      // refuses for a path of PATH_MAX bytes or more (deep directories): a
      // file the caller has opened step by step goes by its contents.
      if (m_fd >= 0 && !base::FitsOneLookup(m_object)) return false;
      // Over a UNIX-domain socket quvexd runs on this machine and reads the
      // file itself; over TCP it may not see our file system.
      const std::shared_ptr<QxIPC> connection = unit->GetConnection();
      if (!connection) return false;
      return dynamic_cast<const QxUnixSocketAddress*>(connection->GetRemoteAddress().get()) !=
             nullptr;
    }
    case Local:
      if (debug) Debug("Type of scan is Local");
      if (!m_isFile) {
        throw std::invalid_argument("ScanProto::BuildRequest: scan type Local needs a file");
      }
      return true;
    default:
      if (debug) Debug("Type of scan is Remote");
      return false;
  }
}

bool ScanProto::BuildRequest(QxPDU* unit) {
  if (m_object == nullptr) {
    throw std::invalid_argument("ScanProto: SetFilename/SetData was not called before Execute protocol");
  }
  m_nameOnly = DecideNameOnly(unit);
  m_sentBytes = ContentsSize();
  unit->AddInt32(1);
  unit->AddInt32(static_cast<int32_t>(m_flags));
  unit->AddInt32(0);
  if (m_isFile && m_fd >= 0 && !m_nameOnly) {
    AddOpenFile(unit);
  } else if (m_isFile) {
    unit->AddFile(m_object, m_nameOnly);
  } else {
    unit->AddBuffer("", 0);
    unit->AddBuffer(m_object, m_size);
  }
  if (base::Log.IsDebugEnabled()) {
    Debug("ScanProto: send request to " + unit->GetRemoteAddressAsString() +
          "; send to socket file names instead of data = " + (m_nameOnly ? "1" : "0") +
          " is_file=" + (m_isFile ? "1" : "0"));
  }
  return true;
}

void ScanProto::AddOpenFile(QxPDU* unit) const {
  QxQdpUnit* qdp = dynamic_cast<QxQdpUnit*>(unit);
  if (qdp == nullptr) throw std::invalid_argument("ScanProto::BuildRequest: an open file needs a QxQdpUnit");
  // The inode the caller checked, never the name again. A descriptor open
  // for reading is read as it is, at offsets of the send's own (pread): its
  // data as the caller holds it, also once a rename or a removal has taken
  // the name away, where a file system may refuse any new open (ESTALE).
  const int held = fcntl(m_fd, F_GETFL);
  if (held >= 0 && (held & O_PATH) == 0 && (held & O_ACCMODE) != O_WRONLY) {
    qdp->AddOpenFile(m_object, m_fd, m_fileSize);
    return;
  }
  // Any other is opened again for reading through it: a lease on it is
  // waited for, but a FIFO (which a caller should not pass) never blocks.
  const base::Descriptor contents = base::ReopenForData(m_fd, O_RDONLY);
  if (!contents.IsValid()) throw base::QxSystemError(std::string("AddFile(") + m_object + ")", errno);
  qdp->AddOpenFile(m_object, contents.Get(), m_fileSize);
}

bool ScanProto::ParseResponse(QxPDU* unit) {
  // A balanced set runs this object again on the next server after a failed
  // attempt: nothing of a half-read reply may stay in the results.
  Reset();
  m_curedBody.clear();
  m_wasCured = false;
  // A cured object comes back whole: the reply may be larger than the usual
  // cap by the contents the request carried.
  if (QxQdpUnit* qdp = dynamic_cast<QxQdpUnit*>(unit)) qdp->SetReceiveLimit(kMaxReplyBytes + m_sentBytes);
  ReadResultCode(unit);
  if (m_options & kScanOptViruses) ReadViruses(unit);
  if (m_options & kScanOptShortViruses) ReadShortViruses(unit);
  if (m_options & kScanOptReport) ReadReport(unit);
  if (m_options & kScanOptExtCodes) ReadExtCodes(unit);
  if (m_resultCode & (QERR_FILE_IS_CURED | QERR_HAVE_DELETED)) ReceiveExtCodes(unit);
  LogSummary();
  return true;
}

void ScanProto::ReadResultCode(QxPDU* unit) {
  m_resultCode = unit->GetInt32();
  if (base::Log.IsDebugEnabled()) {
    Debug(std::string("[") + ObjectNameForLog() + "] daemon return 0x" + Hex(m_resultCode));
  }
}

void ScanProto::ReadViruses(QxPDU* unit) {
  const int32_t count = GetCount(unit, kErrViruses, kMaxScanViruses);
  m_viruses.reserve(m_viruses.size() + ReserveAhead(count));
  for (int32_t i = 0; i < count; ++i) {
    std::string name = unit->GetString();
    TrimDaemonString(name);
    m_viruses.push_back(std::move(name));
  }
}

void ScanProto::ReadShortViruses(QxPDU* unit) {
  const int32_t count = GetCount(unit, kErrViruses, kMaxScanShortViruses);
  m_shortViruses.reserve(m_shortViruses.size() + ReserveAhead(count));
  m_infections.reserve(m_infections.size() + ReserveAhead(count));
  for (int32_t i = 0; i < count; ++i) {
    std::string entry = unit->GetString();
    TrimDaemonString(entry);
    // "<name>,<letter>": the name may itself hold commas, so only the last
    // two bytes are looked at.
    if (entry.size() < 2 || entry[entry.size() - 2] != ',') {
      throw std::domain_error("ScanProto::ParseResponse: invalid short viruses format: " + entry);
    }
    const char letter = entry.back();
    std::string name = entry.substr(0, entry.size() - 2);
    const mobex::QxScanStatName stat = LetterToStatName(letter);
    m_shortViruses.emplace_back(name, stat);
    m_infections.push_back(
        QxInfection{std::move(name), LetterToInfectionType(letter), status_to_treatment(m_resultCode)});
  }
}

void ScanProto::ReadReport(QxPDU* unit) {
  const int32_t count = GetCount(unit, kErrReport, kMaxScanReportLines);
  m_report.reserve(m_report.size() + ReserveAhead(count));
  uint64_t total = 0;
  bool skipped = false;
  for (int32_t i = 0; i < count; ++i) {
    std::string line = unit->GetString();
    if (m_reportLimit == 0 || static_cast<int64_t>(total) < m_reportLimit) {
      TrimDaemonString(line);
      total += line.size();
      m_report.push_back(std::move(line));
    } else if (!skipped) {
      skipped = true;
      if (base::Log.IsDebugEnabled()) {
        Debug("ScanProto::ParseResponse: skip remained daemon report, because ReportMaxSize=" +
              std::to_string(m_reportLimit));
      }
    }
  }
}

void ScanProto::ReadExtCodes(QxPDU* unit) {
  const int32_t count = GetCount(unit, kErrExtCodes, kMaxScanExtCodes);
  m_extCodes.reserve(m_extCodes.size() + ReserveAhead(count));
  for (int32_t i = 0; i < count; ++i) {
    const int32_t code = unit->GetInt32();
    const int32_t number = unit->GetInt32();
    if (number < 0) throw std::domain_error("ScanProto::ParseResponse: invalid ext code");
    m_extCodes.emplace_back(code, number);
  }
}

void ScanProto::ReceiveExtCodes(QxPDU* unit) {
  m_curedBody.clear();
  if (!m_nameOnly) {
    const int32_t length = unit->GetInt32();
    if (length < 0) throw std::domain_error("ScanProto::ParseResponse: invalid cured body length");
    if (base::Log.IsDebugEnabled()) {
      Debug("ReceiveExtCodes: get modified file from daemon socket (size=" + std::to_string(length) +
            ")");
    }
    // Refused before any of it is read when the reply cannot hold it.
    if (QxQdpUnit* qdp = dynamic_cast<QxQdpUnit*>(unit)) {
      qdp->CheckReceiveRoom(static_cast<uint64_t>(length), "ScanProto::ParseResponse");
    }
    GetChunked(unit, length, m_curedBody);
  }
  m_wasCured = true;
  if ((m_resultCode & QERR_HAVE_DELETED) && m_isFile && (m_options & kScanOptRestoreDeleted)) {
    if (base::Log.IsDebugEnabled()) {
      Debug(std::string("File '") + m_object + "' was deleted: restore empty file");
    }
    RestoreDeletedFile();
  }
}

void ScanProto::RestoreDeletedFile() const {
  // Whatever now stands at the path was not made by us: never follow a link
  // placed there, never block on a FIFO, and only ever truncate a regular file.
  struct stat status;
  const base::Descriptor file = base::OpenForWritingWithoutLinks(m_object, 0, &status);
  if (!file.IsValid() || !S_ISREG(status.st_mode) || ::ftruncate(file.Get(), 0) != 0) {
    throw std::domain_error(std::string("can`t create empty file ") + m_object);
  }
}

void ScanProto::LogSummary() const {
  if (!base::Log.IsDebugEnabled()) return;
  if (!m_report.empty()) {
    Debug("quvexd report:");
    for (const std::string& line : m_report) Debug("  " + line);
  }
  if (!m_shortViruses.empty()) {
    Debug("Following viruses/malware was found:");
    for (const auto& entry : m_shortViruses) {
      Debug("  " + entry.first + " code=" + std::to_string(entry.second));
    }
  } else if (!m_viruses.empty()) {
    Debug("Following viruses/malware was found:");
    for (const std::string& name : m_viruses) Debug("  " + name);
  }
  if (!m_extCodes.empty()) {
    Debug("ext codes:");
    for (const auto& code : m_extCodes) {
      Debug("  0x" + Hex(code.first) + " : " + std::to_string(code.second));
    }
  }
}

}  // namespace ipc
}  // namespace quvex
