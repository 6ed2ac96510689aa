// What each action does with a checked file.
#include "nss/policy/qx_actions.h"

#include <stdexcept>

namespace quvex {
namespace nss {

void QxPassAction::Exec(request_t, const ipc::ScanProto&, const ConfHolder&,
                        const QxCheckEvent*) const {}

// Filled in as the report, cure, quarantine and remove steps land.
void QxReportAction::Exec(request_t, const ipc::ScanProto&, const ConfHolder&,
                          const QxCheckEvent*) const {
  throw std::logic_error("report action: not built yet");
}
void QxCureAction::Exec(request_t, const ipc::ScanProto&, const ConfHolder&,
                        const QxCheckEvent*) const {
  throw std::logic_error("cure action: not built yet");
}
void QxQuarantineAction::Exec(request_t, const ipc::ScanProto&,
                              const ConfHolder&, const QxCheckEvent*) const {
  throw std::logic_error("quarantine action: not built yet");
}
void QxRemoveAction::Exec(request_t, const ipc::ScanProto&, const ConfHolder&,
                          const QxCheckEvent*) const {
  throw std::logic_error("remove action: not built yet");
}

}  // namespace nss
}  // namespace quvex
