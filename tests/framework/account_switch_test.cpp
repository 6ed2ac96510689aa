// The account switch, each case in a process of its own (it changes the
// process's ids for good): the ids and supplementary groups afterwards, the
// unchanged process at a reload, and the ends with status 1.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/support/log_capture.h"
#include "framework/account_switch.h"
#include "framework/support/conf_child_run.h"

namespace quvex {
namespace {

using test_support::ConfChildRun;
using test_support::ReadWholeFile;
using test_support::ScratchDir;

const char kAccount[] = "daemon";
const char kUnknownAccount[] = "qx-no-such-account";

std::vector<gid_t> ProcessGroups() {
  std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  std::sort(groups.begin(), groups.end());
  return groups;
}

// The account's groups read from the group database itself: its primary
// group and every group that lists it as a member.
std::vector<gid_t> GroupsOfAccount(const passwd& account) {
  std::vector<gid_t> groups = {account.pw_gid};
  ::setgrent();
  while (const group* entry = ::getgrent()) {
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
      if (std::strcmp(*member, account.pw_name) == 0) groups.push_back(entry->gr_gid);
    }
  }
  ::endgrent();
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

void SwitchInChild() {
  const std::string scenario = ConfChildRun::Arg("SCENARIO");
  if (scenario == "unknown") SwitchAccount(kUnknownAccount);
  if (scenario == "unprivileged") {
    // An account without the right to change ids cannot switch.
    ASSERT_EQ(0, ::setuid(65534));
    SwitchAccount(kAccount);
  }
  ASSERT_EQ("switch", scenario);
  const passwd* account = ::getpwnam(kAccount);
  ASSERT_NE(nullptr, account);
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  const std::vector<gid_t> expected = GroupsOfAccount(*account);
  // Supplementary groups of the caller that the account does not have.
  const gid_t callers_groups[] = {0, 4, 27};
  ASSERT_EQ(0, ::setgroups(3, callers_groups));

  SwitchAccount(kAccount);
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  ASSERT_EQ(0, ::getresuid(&ruid, &euid, &suid));
  ASSERT_EQ(0, ::getresgid(&rgid, &egid, &sgid));
  EXPECT_EQ((std::vector<uid_t>{uid, uid, uid}), (std::vector<uid_t>{ruid, euid, suid}));
  EXPECT_EQ((std::vector<gid_t>{gid, gid, gid}), (std::vector<gid_t>{rgid, egid, sgid}));
  EXPECT_EQ(expected, ProcessGroups());

  // A reload finds the process under the account already: nothing to do,
  // though it could no longer change its ids.
  SwitchAccount(kAccount);
  EXPECT_EQ(uid, ::geteuid());
}

struct Case {
  const char* scenario;
  int status;
  const char* output;  // a text the child's output must contain
};

TEST(AccountSwitchTest, SwitchesToTheAccountOrEndsWithStatusOne) {
  if (ConfChildRun::InChild()) {
    SwitchInChild();
    return;
  }
  if (::getuid() != 0) GTEST_SKIP() << "the account switch needs root";
  const Case cases[] = {
      {"switch", 0, "[  PASSED  ] 1 test"},
      {"unknown", 1,
       "qxlib: conf: non-existing user account qx-no-such-account specified"},
      {"unprivileged", 1,
       "qxlib: conf: cannot set uid or gid: Operation not permitted"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const int status = ConfChildRun::Run({{"SCENARIO", c.scenario}}, dir / "out");
    const std::string output = ReadWholeFile(dir / "out");
    EXPECT_EQ(c.status, status) << output;
    EXPECT_NE(std::string::npos, output.find(c.output)) << output;
  }
}

}  // namespace
}  // namespace quvex
