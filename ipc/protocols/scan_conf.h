// The settings a scan takes from its caller's configuration.
//
// ScanProto reads these once per object (the flag word and the report limit in
// its constructor, the scan type in each BuildRequest). The daemon's
// configuration holder and the check worker's no-cure wrapper implement it; the
// defaults below are what the base class itself answers.
//
// Thread-safety: implementations are only read while scans run; reading must be
// safe from several threads at once.
#ifndef QUVEX_IPC_PROTOCOLS_SCAN_CONF_H_
#define QUVEX_IPC_PROTOCOLS_SCAN_CONF_H_

#include <cstdint>

namespace quvex {
namespace ipc {

// How a file travels. Auto sends only the name over a UNIX-domain connection
// (quvexd reads the file itself) and the contents over TCP, and the contents
// also of a file selected with its descriptor whose name is too long for
// quvexd to open (base::FitsOneLookup). Any value other than Auto and Local
// acts as Remote.
enum ScanType { Auto = 0, Remote = 1, Local = 2 };

class ScanConf {
 public:
  virtual ~ScanConf();

  // Request flag 0x04000000; default false.
  virtual bool UseRequestBit26() const;
  // Request flag 0x08; default true.
  virtual bool IsHeuristicAnalysis() const;
  // Request flag 0x40; default true.
  virtual bool IsCureAllowed() const;
  // Bytes of report lines to keep; 0 (default) keeps every line.
  virtual int64_t GetReportMaxSize() const;
  // Default Auto.
  virtual ScanType GetScanType() const;
};

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_SCAN_CONF_H_
