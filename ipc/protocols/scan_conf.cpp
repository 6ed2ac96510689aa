// Defaults of the scan settings.
#include "ipc/protocols/scan_conf.h"

namespace quvex {
namespace ipc {

ScanConf::~ScanConf() = default;
bool ScanConf::UseRequestBit26() const { return false; }
bool ScanConf::IsHeuristicAnalysis() const { return true; }
bool ScanConf::IsCureAllowed() const { return true; }
int64_t ScanConf::GetReportMaxSize() const { return 0; }
ScanType ScanConf::GetScanType() const { return Auto; }

}  // namespace ipc
}  // namespace quvex
