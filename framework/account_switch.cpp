// SwitchAccount: initgroups, setgid, setuid, each verified afterwards.
#include "framework/account_switch.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/qx_log.h"
#include "framework/process_exit.h"

namespace quvex {

namespace {

struct Account {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // sorted, without repeats
};

void SortUnique(std::vector<gid_t>& groups) {
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
}

// False with errno set when the account does not exist or cannot be read.
bool LookUp(const std::string& name, Account* account) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry;
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(),
                            &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    errno = rc;
    return false;
  }
  account->uid = entry.pw_uid;
  account->gid = entry.pw_gid;
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (::getgrouplist(name.c_str(), entry.pw_gid, groups.data(), &count) <
         0) {
    groups.resize(static_cast<size_t>(count) > groups.size()
                      ? static_cast<size_t>(count)
                      : groups.size() * 2);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  SortUnique(groups);
  account->groups = groups;
  return true;
}

// True when every user and group id of the process and its supplementary
// groups are the account's.
bool RunsAs(const Account& account) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 ||
      ::getresgid(&rgid, &egid, &sgid) != 0) {
    return false;
  }
  if (ruid != account.uid || euid != account.uid || suid != account.uid ||
      rgid != account.gid || egid != account.gid || sgid != account.gid) {
    return false;
  }
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (::getgroups(count, groups.data()) != count) return false;
  SortUnique(groups);
  // The kernel list may or may not carry the primary group itself.
  std::vector<gid_t> wanted = account.groups;
  if (!std::binary_search(groups.begin(), groups.end(), account.gid)) {
    wanted.erase(std::remove(wanted.begin(), wanted.end(), account.gid),
                 wanted.end());
  }
  return groups == wanted;
}

}  // namespace

void SwitchAccount(const std::string& name) {
  Account account;
  if (!LookUp(name, &account)) {
    std::perror(("qxlib: conf: non-existing user account " + name +
                 " specified")
                    .c_str());
    FlushAndExit(1);
  }
  if (RunsAs(account)) return;  // a reload under the account already taken
  // The groups go first: once the user id is dropped they can no longer be
  // changed.
  if (::initgroups(name.c_str(), account.gid) != 0 ||
      ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) {
    std::perror("qxlib: conf: cannot set uid or gid");
    FlushAndExit(1);
  }
  if (!RunsAs(account)) {
    errno = EPERM;
    std::perror("qxlib: conf: cannot set uid or gid");
    FlushAndExit(1);
  }
  if (base::Log.IsDebugEnabled()) {
    const std::string line = "qxlib: conf: filter would use " + name +
                             " account (uid=" + std::to_string(::getuid()) +
                             ", gid=" + std::to_string(::getgid()) + ")";
    base::Log.Write(base::kLogDebug, line.c_str());
  }
}

}  // namespace quvex
