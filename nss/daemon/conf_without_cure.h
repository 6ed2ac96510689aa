// ConfWithoutCure: the scan settings of a check worker's first scan.
//
// The first scan of every file only looks: it answers every scan-settings
// question as the daemon's configuration does, except that cure is never
// asked for. Only a known virus under an Infected action of cure leads to a
// second scan, with the configuration's own settings, that asks for it.
//
// Thread-safety: read-only after construction; the configuration it refers to
// is rewritten only while no worker scans (a reload).
#ifndef QUVEX_NSS_DAEMON_CONF_WITHOUT_CURE_H_
#define QUVEX_NSS_DAEMON_CONF_WITHOUT_CURE_H_

#include <cstdint>

#include "ipc/protocols/scan_conf.h"

namespace quvex {
namespace nss {

class ConfHolder;

class ConfWithoutCure : public ipc::ScanConf {
 public:
  // `conf` (not owned) must not be null and must outlive the object.
  explicit ConfWithoutCure(const ConfHolder* conf);

  bool UseRequestBit26() const override;
  bool IsHeuristicAnalysis() const override;
  // Always false.
  bool IsCureAllowed() const override;
  int64_t GetReportMaxSize() const override;

 private:
  const ConfHolder* m_conf;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_CONF_WITHOUT_CURE_H_
