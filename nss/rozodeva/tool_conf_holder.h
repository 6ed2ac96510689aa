// ToolConfHolder: the daemon's configuration as the quarantine tool holds it.
//
// The tool loads the daemon's own configuration (kind 108, component
// "quvex-nss") and validates it as the daemon does, with one exception: it
// never daemonises, whatever General/RunForeground says. The tool's listings,
// questions and answers are its whole job, and a detached process would lose
// them with the administrator's terminal. The account switch of
// General/FilterAccount still applies.
//
// Thread-safety: as ConfHolder.
#ifndef QUVEX_NSS_ROZODEVA_TOOL_CONF_HOLDER_H_
#define QUVEX_NSS_ROZODEVA_TOOL_CONF_HOLDER_H_

#include "nss/policy/conf_holder.h"

namespace quvex {
namespace nss {

class ToolConfHolder : public ConfHolder {
 public:
  // General/RunForeground is taken as on, then ConfHolder::Validate.
  bool Validate(IfConfLoader* loader) override;
};

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_ROZODEVA_TOOL_CONF_HOLDER_H_
