// Clearing an attribute before an action, where NSS can be asked.
#include "nss/policy/attribute_before_action.h"

#include "base/qx_log.h"
#include "nss/policy/nss_attributes.h"
#include "nss/policy/vfs_requests.h"

namespace quvex {
namespace nss {

bool ClearAttrBeforeAction(const std::string& path, NssAttribute attribute,
                           const std::function<void()>& recheck) {
  if (XmlCanCarry(path)) return SetAttr(path, attribute, false, recheck);
  if (base::Log.IsDebugEnabled()) {
    base::Log.Write(base::kLogDebug,
                    ("SetAttr: " + path + " attr=" + AttributeName(attribute) +
                     " not asked: the name cannot travel in an NSS request")
                        .c_str());
  }
  return false;
}

}  // namespace nss
}  // namespace quvex
