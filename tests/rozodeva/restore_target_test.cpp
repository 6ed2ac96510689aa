// Where a restore writes: the receiving directory is opened once and every
// restored file is created relative to it; a directory reached through a
// link or "..", or one whose entries others than its owner can replace, is
// refused.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "nss/policy/quarantine.h"
#include "nss/rozodeva/restore_target.h"
#include "policy/support/quarantine_store.h"

namespace quvex {
namespace nss {
namespace {

namespace fs = boost::filesystem;
using test_support::QuarantineStore;
using test_support::ReadWholeFile;

// An account other than root (no entry in the user database is needed to
// own a directory).
constexpr uid_t kUser = 4242;

QuarantineInfo Record(const std::string& original) {
  QuarantineInfo info;
  info.m_original_path = original;
  info.m_size = 8;
  info.m_mode = 0100644;
  return info;
}

std::string Refusal(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::domain_error& e) {
    return e.what();
  }
  return "";
}

TEST(RestoreTarget, ADirectoryReachedThroughALinkOrChangeableByOthersIsRefused) {
  QuarantineStore store;
  const std::string root_dir = store.Outside("root-dir");
  fs::create_directory(root_dir);
  const std::string through_link = store.Outside("link");
  ASSERT_EQ(0, symlink(root_dir.c_str(), through_link.c_str()));
  const std::string link_msg = ": it is reached through a symbolic link";
  const std::string others_msg = ": it is writable by other users than its owner";
  const struct {
    const char* what;
    std::string dir;
    std::function<void(const std::string&)> make;
    std::string refusal;  // after the quoted directory, "" when accepted
  } cases[] = {
      {"a root directory", store.Outside("plain"),
       [](const std::string& d) { ASSERT_EQ(0, mkdir(d.c_str(), 0755)); }, ""},
      {"a root-owned sticky directory, as /tmp", store.Outside("sticky"),
       [](const std::string& d) {
         ASSERT_EQ(0, mkdir(d.c_str(), 0755));
         ASSERT_EQ(0, chmod(d.c_str(), 01777));
       },
       ""},
      {"a link to a root directory", through_link, [](const std::string&) {}, link_msg},
      {"a directory below a link", through_link + "/below",
       [&](const std::string&) { fs::create_directory(root_dir + "/below"); }, link_msg},
      {"a directory below a \"..\"", root_dir + "/../plain", [](const std::string&) {},
       ": its path has a '..' component"},
      // Opened once, it cannot lead the write elsewhere, whoever owns it.
      {"a user's directory", store.Outside("users"),
       [](const std::string& d) {
         ASSERT_EQ(0, mkdir(d.c_str(), 0755));
         ASSERT_EQ(0, chown(d.c_str(), kUser, kUser));
       },
       ""},
      {"a user's directory their group may write", store.Outside("group"),
       [](const std::string& d) {
         ASSERT_EQ(0, mkdir(d.c_str(), 0755));
         ASSERT_EQ(0, chown(d.c_str(), kUser, kUser));
         ASSERT_EQ(0, chmod(d.c_str(), 0775));
       },
       others_msg},
      {"a root directory everyone may write", store.Outside("open"),
       [](const std::string& d) {
         ASSERT_EQ(0, mkdir(d.c_str(), 0755));
         ASSERT_EQ(0, chmod(d.c_str(), 0777));
       },
       others_msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(c.dir);
    const std::string target = GetRestorePath("/elsewhere/a.exe", c.dir);
    const std::string refusal = Refusal([&] { RestoreTargetFile(target, c.dir, store.Conf()); });
    EXPECT_EQ(c.refusal.empty() ? "" : "can`t restore into directory \"" + c.dir + "\"" + c.refusal,
              refusal);
    // The same rule for an original outside the volumes, restored in place.
    EXPECT_EQ(refusal.empty(), Refusal([&] { RestoreTargetFile(target, "", store.Conf()); }).empty());
  }
}

// The user owns the directory that holds the restore directory and swaps
// the restore directory for a link to a root-only directory once the tool
// has opened it: the file goes into the directory that was opened, and
// nothing appears in the root-only one.
TEST(RestoreTarget, ARestoreDirectorySwappedAfterItsOpenReceivesTheFileItself) {
  QuarantineStore store;
  const std::string home = store.Outside("home");
  ASSERT_EQ(0, mkdir(home.c_str(), 0755));
  ASSERT_EQ(0, chown(home.c_str(), kUser, kUser));
  const std::string restore_dir = home + "/restore";
  ASSERT_EQ(0, mkdir(restore_dir.c_str(), 0755));
  const std::string private_dir = store.Outside("private");
  ASSERT_EQ(0, mkdir(private_dir.c_str(), 0700));

  const std::string data = store.WriteEntry("evil.shQwErTy", Record("/media/nss/VOL1/evil.sh"), "payload!");
  const std::string target = GetRestorePath("/media/nss/VOL1/evil.sh", restore_dir);
  const UserFile opened = RestoreTargetFile(target, restore_dir, store.Conf());
  ASSERT_EQ(0, rename(restore_dir.c_str(), (home + "/kept").c_str()));
  ASSERT_EQ(0, symlink(private_dir.c_str(), restore_dir.c_str()));
  RestoreFromQuarantine(data, opened, target, store.Conf());

  EXPECT_EQ("payload!", ReadWholeFile(home + "/kept/evil.sh"));
  EXPECT_FALSE(fs::exists(private_dir + "/evil.sh"));
  EXPECT_TRUE(fs::is_empty(private_dir));
}

}  // namespace
}  // namespace nss
}  // namespace quvex
