// ToolConfHolder: validation without daemonising.
#include "nss/rozodeva/tool_conf_holder.h"

namespace quvex {
namespace nss {

bool ToolConfHolder::Validate(IfConfLoader* loader) {
  m_run_foreground = true;
  return ConfHolder::Validate(loader);
}

}  // namespace nss
}  // namespace quvex
