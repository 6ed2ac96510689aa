// A file's way beneath its volume: unchanged only while nothing on it has
// been renamed since it was taken, there and back included, so that a name
// sent in between led to the held file all the while; a change beside the
// way costs nothing.
#include "nss/policy/name_way.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/scanned_file.h"

namespace quvex {
namespace nss {
namespace {

using test_support::ScratchDir;
using test_support::WriteWholeFile;

// mount/VOL1/a/b/f.com is the held file; mount/VOL1/c/b/f.com the one a user
// would have scanned in its place.
class Volume {
 public:
  Volume() {
    m_conf.m_nss_volumes_mount_dir = m_mount.Path() + "/";
    for (const char* dir : {"VOL1", "VOL1/a", "VOL1/a/b", "VOL1/c", "VOL1/c/b"}) {
      if (mkdir((m_mount / dir).c_str(), 0755) != 0) throw std::runtime_error(std::string("mkdir ") + dir);
    }
    WriteWholeFile(Path("a/b/f.com"), "held");
    WriteWholeFile(Path("c/b/f.com"), "other");
  }
  std::string Path(const std::string& name) const { return m_mount / "VOL1/" + name; }
  const ConfHolder& Conf() const { return m_conf; }
  void Rename(const std::string& from, const std::string& to) const {
    ASSERT_EQ(0, rename(Path(from).c_str(), Path(to).c_str())) << from << " -> " << to;
  }

 private:
  ScratchDir m_mount;
  ConfHolder m_conf;
};

TEST(NameWay, UnchangedOnlyWhileNothingOnTheWayWasRenamed) {
  const struct {
    const char* what;
    std::function<void(const Volume&)> change;
    bool unchanged;
  } cases[] = {
      {"nothing", [](const Volume&) {}, true},
      {"a rename beside the way", [](const Volume& v) { v.Rename("c/b/f.com", "c/b/g.com"); }, true},
      {"a rename in the volume's own directory", [](const Volume& v) { v.Rename("c", "x"); }, true},
      {"files made and removed beside the held one",
       [](const Volume& v) {
         WriteWholeFile(v.Path("a/b/new.com"), "copied");
         v.Rename("a/b/new.com", "a/b/newer.com");
         ASSERT_EQ(0, unlink(v.Path("a/b/newer.com").c_str()));
       },
       true},
      {"the file's directory renamed away and back",
       [](const Volume& v) {
         v.Rename("a/b", "a/x");
         v.Rename("a/x", "a/b");
       },
       false},
      {"the file's directory swapped",
       [](const Volume& v) {
         v.Rename("a/b", "a/x");
         v.Rename("c/b", "a/b");
       },
       false},
      {"the file renamed away and back",
       [](const Volume& v) {
         v.Rename("a/b/f.com", "a/b/g.com");
         v.Rename("a/b/g.com", "a/b/f.com");
       },
       false},
      {"a directory on the way renamed away and back",
       [](const Volume& v) {
         v.Rename("a", "x");
         v.Rename("x", "a");
       },
       false},
      {"the directories swapped",
       [](const Volume& v) {
         v.Rename("a", "x");
         v.Rename("c", "a");
       },
       false},
      {"a directory on the way swapped for a link to it",
       [](const Volume& v) {
         v.Rename("a", "x");
         ASSERT_EQ(0, symlink("x", v.Path("a").c_str()));
       },
       false},
      {"the other file renamed over the held one's name",
       [](const Volume& v) { v.Rename("c/b/f.com", "a/b/f.com"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Volume volume;
    const ScannedFile file(volume.Path("a/b/f.com"), volume.Conf());
    const NameWay way(file);
    c.change(volume);
    EXPECT_EQ(c.unchanged, way.Unchanged());
  }
}

// The file's status from its open is what the way compares with: a
// rename between the open and the way is not missed.
TEST(NameWay, AFileRenamedSinceItsOpenNeverCounts) {
  const Volume volume;
  const ScannedFile file(volume.Path("a/b/f.com"), volume.Conf());
  volume.Rename("a", "x");
  volume.Rename("c", "a");
  const NameWay elsewhere(file);
  EXPECT_FALSE(elsewhere.Unchanged());
  volume.Rename("a", "c");
  volume.Rename("x", "a");
  volume.Rename("a/b/f.com", "a/b/g.com");
  volume.Rename("a/b/g.com", "a/b/f.com");
  const NameWay back(file);
  EXPECT_FALSE(back.Unchanged());
}

// A file outside every volume is protected from its own directory down.
TEST(NameWay, OutsideTheVolumesTheWayStartsAtTheFilesDirectory) {
  const Volume volume;
  const ConfHolder no_volumes;
  const ScannedFile file(volume.Path("a/b/f.com"), no_volumes);
  const NameWay way(file);
  volume.Rename("a", "x");
  volume.Rename("x", "a");
  EXPECT_TRUE(way.Unchanged());
  volume.Rename("a/b/f.com", "a/b/g.com");
  volume.Rename("a/b/g.com", "a/b/f.com");
  EXPECT_FALSE(way.Unchanged());
}

}  // namespace
}  // namespace nss
}  // namespace quvex
