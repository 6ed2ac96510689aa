// Clearing an NSS attribute before an action changes, copies or removes a
// file (cure: readOnly; quarantine: deleteInhibit and copyInhibit; remove:
// deleteInhibit).
//
// NSS is asked through XML requests, which cannot carry every file name
// (vfs_requests.h). Such a name must not keep an infected file from its
// action: the attribute is then left as NSS has it and the action goes on.
// Where the attribute is in fact set, the action's own step (the write, the
// copy, the unlink) fails and reports it; where it is not, the action is
// taken. The collector has already logged the name at ERROR when it could
// not look up its modifier.
//
// Thread-safety: as SetAttr (nss_attributes.h): any thread, any time.
#ifndef QUVEX_NSS_POLICY_ATTRIBUTE_BEFORE_ACTION_H_
#define QUVEX_NSS_POLICY_ATTRIBUTE_BEFORE_ACTION_H_

#include <functional>
#include <string>

#include "nss/policy/nss_attribute_name.h"

namespace quvex {
namespace nss {

// SetAttr(path, attribute, false, recheck) and the state it had, when NSS can be
// asked about `path`; otherwise nothing is sent, DEBUG on Log "SetAttr: " +
// path + " attr=" + name + " not asked: the name cannot travel in an NSS
// request", and false. SetAttr's errors pass through.
bool ClearAttrBeforeAction(const std::string& path, NssAttribute attribute,
                           const std::function<void()>& recheck);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_ATTRIBUTE_BEFORE_ACTION_H_
