// SwitchAccount: runs the process as another account (General/FilterAccount).
//
// Thread-safety: called on the loading thread; the ids it sets are the whole
// process's (glibc applies them to every thread).
#ifndef QUVEX_FRAMEWORK_ACCOUNT_SWITCH_H_
#define QUVEX_FRAMEWORK_ACCOUNT_SWITCH_H_

#include <string>

namespace quvex {

// initgroups, setgid, setuid, then checks that the real, effective and saved
// user and group ids and the supplementary groups are the account's. Does
// nothing when the process already runs as the account. An unknown account:
// perror("qxlib: conf: non-existing user account <name> specified"), status
// 1; any failed or unverified step: perror("qxlib: conf: cannot set uid or
// gid"), status 1 (both through FlushAndExit). After a switch, DEBUG
// "qxlib: conf: filter would use <name> account (uid=U, gid=G)".
void SwitchAccount(const std::string& account);

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_ACCOUNT_SWITCH_H_
