// The daemon as a process, end to end, on files below directories nested so
// deep that their paths on the mount are longer than PATH_MAX, which no
// single call takes: each file is opened beneath its volume step by step, its
// contents travel to quvexd (which could not open it by its name), and every
// step of its action reaches it, NSS's attribute requests with the full path.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/qx_descriptor.h"
#include "base/support/deep_tree.h"
#include "daemon/support/e2e_scene.h"
#include "nss/policy/quarantine.h"

namespace quvex {
namespace {

using test_support::E2eScene;
using test_support::kE2eEicar;

void WriteAt(const base::Descriptor& dir, const std::string& name, const std::string& contents) {
  const base::Descriptor file(
      openat(dir.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(file.IsValid()) << strerror(errno);
  ASSERT_EQ(static_cast<ssize_t>(contents.size()),
            write(file.Get(), contents.data(), contents.size()));
}

std::string ReadAt(const base::Descriptor& dir, const std::string& name) {
  const base::Descriptor file(openat(dir.Get(), name.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char buffer[256];
  ssize_t got;
  while (file.IsValid() && (got = read(file.Get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// Each action on a file with an attribute NSS must clear first: the cure's
// write and the removal (also the quarantine's) fail while it is set.
TEST(E2eLongPathTest, AFileBelowAPathLongerThanPathMaxIsScannedAndActioned) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  options.config = {"Actions/Infected=cure", "Actions/Incurable=quarantine",
                    "Actions/Adware=remove"};
  options.scanner_rules = {
      // A known virus quvexd cannot cure: the second scan says the same.
      "STUBBORN code=0x20 virus=Stubborn short=Stubborn,K ext=0x20:1",
      "ADWARE code=0x400000 virus=Ad short=Ad,A ext=0x400000:1",
  };
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  // Made behind the volume, so that NSS lists only the files.
  const std::vector<std::string> names = test_support::DeepDirectoryNames(PATH_MAX);
  const std::string deep = test_support::JoinedPath(names);
  const base::Descriptor volume(
      open(scene.Backing("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(volume.IsValid()) << strerror(errno);
  const base::Descriptor bottom = test_support::MakeNestedDirectories(volume.Get(), names);
  ASSERT_TRUE(bottom.IsValid()) << strerror(errno);

  const std::string infected = "head " + std::string(kE2eEicar) + " tail";
  const struct {
    std::string name;
    std::string contents;
    std::string attributes;  // set through NSS before its event
    std::string action;      // the action line after the path and size
    std::vector<std::string> scans;  // what quvexd was asked; " +..." follows the path
    std::string kept;        // the file's contents afterwards, "" when gone
  } cases[] = {
      // Cured: the cured body written, then the file scanned again, clean.
      {"cured.com", infected, "readOnly",
       "Infected action=cure viruses=[EICAR-Test-File] code=0x120",
       {" +body", "<body> +body+cure", " +body"}, "head  tail"},
      {"stubborn.com", "STUBBORN", "deleteInhibit",
       "Incurable action=quarantine viruses=[Stubborn] code=0x20",
       {" +body", "<body> +body+cure"}, ""},
      {"adware.exe", "ADWARE", "deleteInhibit", "Adware action=remove viruses=[Ad] code=0x400000",
       {" +body"}, ""},
  };
  std::vector<std::string> expected_scans;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scene.Vol(deep + "/" + c.name);
    ASSERT_GE(path.size(), static_cast<size_t>(PATH_MAX));
    WriteAt(bottom, c.name, c.contents);
    scene.Nss().SetAttributes(path, c.attributes);
    scene.Nss().InjectEvent("VOL1", "<file><name>" +
                                        test_support::NssEventName(deep + "/" + c.name) +
                                        "</name><action>1</action><size>" +
                                        std::to_string(c.contents.size()) + "</size></file>");
    ASSERT_TRUE(scene.WaitForMessage("WARN", "[" + path + "] size=" +
                                                 std::to_string(c.contents.size()) +
                                                 " setting=" + c.action))
        << scene.Digest();
    if (!c.kept.empty()) {
      // Writing the cured body is a change NSS lists.
      ASSERT_TRUE(scene.WaitForMessage("INFO", "[" + path + "] size=" +
                                                   std::to_string(c.kept.size()) + " - ok"))
          << scene.Digest();
      EXPECT_EQ(c.kept, ReadAt(bottom, c.name));
      EXPECT_EQ(c.attributes, scene.Nss().Attributes(path));
    } else {
      struct stat st;
      EXPECT_NE(0, fstatat(bottom.Get(), c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW));
      EXPECT_EQ(ENOENT, errno);
    }
    for (const std::string& scan : c.scans) {
      expected_scans.push_back(scan[0] == ' ' ? path + scan : scan);
    }
  }
  // The quarantined file's data and its "-info" companion, which names it.
  std::vector<std::string> stored;
  for (boost::filesystem::directory_iterator it(scene.QuarantineDir()), end; it != end; ++it) {
    stored.push_back(it->path().string());
  }
  std::sort(stored.begin(), stored.end());
  ASSERT_EQ(2u, stored.size());
  EXPECT_EQ(stored[0] + "-info", stored[1]);
  EXPECT_EQ("STUBBORN", test_support::ReadWholeFile(stored[0]));
  EXPECT_EQ(scene.Vol(deep + "/stubborn.com"), nss::GetOriginalPath(stored[0]));

  EXPECT_EQ(expected_scans, scene.ScanRequests());
  // NSS named each file's modifier and took every request.
  EXPECT_EQ(0, scene.Count("ERROR", "Can`t get the modifier of ")) << scene.Digest();
  EXPECT_EQ(0, scene.Count("ERROR", "in processing request ")) << scene.Digest();
}

}  // namespace
}  // namespace quvex
