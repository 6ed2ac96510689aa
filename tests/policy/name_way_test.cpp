// A file's name leads to it all the while only when nothing on its way has
// been renamed or removed since its open, there and back included: a change
// at both ends of one entry counts as such. Files made beside the file or
// beside a directory on its way, or a write to the file alone, do not.
#include "nss/policy/name_way.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/scanned_file.h"

namespace quvex {
namespace nss {
namespace {

using test_support::ScratchDir;
using test_support::WriteWholeFile;

bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// mount/VOL1/<way>/f.com is the held file, `depth` directories below the
// volume (way "a", or "a/b/c"), with a clean decoy.com beside it;
// mount/VOL1/o/... the same way to the file a user would have scanned in its
// place. Everything is stamped before the clock's last tick when the
// constructor returns, as a file scanned a collector's pass after its write.
class Volume {
 public:
  explicit Volume(int depth) : m_way(depth == 1 ? "a" : "a/b/c") {
    m_conf.m_nss_volumes_mount_dir = m_mount.Path() + "/";
    const std::string other_way = "o" + m_way.substr(1);
    MakeDirectory("");
    for (const std::string& way : {m_way, other_way}) {
      for (std::string::size_type slash = 0; slash != std::string::npos;) {
        slash = way.find('/', slash + 1);
        MakeDirectory(way.substr(0, slash));
      }
    }
    WriteWholeFile(Path(Held()), "held");
    WriteWholeFile(Path(other_way + "/f.com"), "other");
    WriteWholeFile(Path(In("decoy.com")), "decoy");
    // The last change stamped the decoy's directory.
    struct stat last;
    if (stat(Path(m_way).c_str(), &last) != 0) throw std::runtime_error("stat " + m_way);
    struct timespec now;
    while (clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && !Later(now, last.st_ctim)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Paths below the volume: the held file, and `name` in its directory.
  std::string Held() const { return In("f.com"); }
  std::string In(const std::string& name) const { return m_way + "/" + name; }

  std::string Path(const std::string& name) const { return m_mount / "VOL1/" + name; }
  const ConfHolder& Conf() const { return m_conf; }
  void Rename(const std::string& from, const std::string& to) const {
    ASSERT_EQ(0, rename(Path(from).c_str(), Path(to).c_str())) << from << " -> " << to;
  }
  void MakeDirectory(const std::string& name) const {
    if (mkdir(Path(name).c_str(), 0755) != 0) throw std::runtime_error("mkdir " + name);
  }
  // The first byte written again through a descriptor kept open, as a
  // user who hides a rename behind a write does.
  void Rewrite(const std::string& name) const {
    FILE* file = fopen(Path(name).c_str(), "r+");
    ASSERT_NE(nullptr, file) << name;
    ASSERT_EQ(1u, fwrite(name == Held() ? "h" : "x", 1, 1, file));
    ASSERT_EQ(0, fflush(file));
    ASSERT_EQ(0, fclose(file));
  }

 private:
  ScratchDir m_mount;
  ConfHolder m_conf;
  const std::string m_way;
};

TEST(NameWay, LedToTheFileUnlessAnEntryOnTheWayChangedAtBothEnds) {
  using Change = std::function<void(const Volume&)>;
  const Change made_beside_the_file = [](const Volume& v) {
    WriteWholeFile(v.Path(v.In("new.com")), "copied");
    v.Rename(v.In("new.com"), v.In("newer.com"));
    ASSERT_EQ(0, unlink(v.Path(v.In("newer.com")).c_str()));
    WriteWholeFile(v.Path(v.In("last.com")), "copied");
  };
  const auto made_in = [](const std::string& directory) {
    return [directory](const Volume& v) {
      WriteWholeFile(v.Path(directory + "new.com"), "made");
      v.MakeDirectory(directory + "newdir");
    };
  };
  const Change written = [](const Volume& v) { v.Rewrite(v.Held()); };
  const Change renamed_away_and_back = [](const Volume& v) {
    v.Rename(v.Held(), v.In("hold"));
    v.Rename(v.In("hold"), v.Held());
  };
  // The decoy put at the file's name while quvexd reads it, then swapped
  // back, and the rename hidden behind a write of the file's first byte.
  const Change swapped_and_back_then_written = [](const Volume& v) {
    v.Rename(v.Held(), v.In("hold"));
    v.Rename(v.In("decoy.com"), v.Held());
    v.Rename(v.Held(), v.In("decoy.com"));
    v.Rename(v.In("hold"), v.Held());
    v.Rewrite(v.Held());
  };
  const auto directory_away_and_back = [](const std::string& directory) {
    return [directory](const Volume& v) {
      v.Rename(directory, directory + "x");
      v.Rename(directory + "x", directory);
    };
  };
  const struct {
    int depth;
    const char* what;
    Change change;
    bool led;
  } cases[] = {
      {1, "nothing", [](const Volume&) {}, true},
      {1, "files made and removed beside the file", made_beside_the_file, true},
      {1, "entries made beside its directory", made_in(""), true},
      {1, "a write to the file", written, true},
      {1, "a rename beside the way", [](const Volume& v) { v.Rename("o/f.com", "o/g.com"); }, true},
      {1, "the file renamed away and back", renamed_away_and_back, false},
      {1, "the file swapped for the decoy and back, then written", swapped_and_back_then_written, false},
      {1, "its directory renamed away and back", directory_away_and_back("a"), false},
      {1, "its directory swapped for another",
       [](const Volume& v) {
         v.Rename("a", "x");
         v.Rename("o", "a");
       },
       false},
      {1, "its directory swapped for a link to it",
       [](const Volume& v) {
         v.Rename("a", "x");
         ASSERT_EQ(0, symlink("x", v.Path("a").c_str()));
       },
       false},
      {1, "the file removed and another written at its name",
       [](const Volume& v) {
         ASSERT_EQ(0, unlink(v.Path(v.Held()).c_str()));
         WriteWholeFile(v.Path(v.Held()), "held");
       },
       false},
      {1, "the other file renamed over its name", [](const Volume& v) { v.Rename("o/f.com", "a/f.com"); }, false},
      // Its entry changed at both ends, which a rename does as well.
      {1, "a write to the file and a file made beside it",
       [&](const Volume& v) {
         written(v);
         made_beside_the_file(v);
       },
       false},

      {3, "nothing", [](const Volume&) {}, true},
      {3, "files made and removed beside the file", made_beside_the_file, true},
      {3, "entries made beside the top directory", made_in(""), true},
      {3, "entries made beside the middle directory", made_in("a/"), true},
      {3, "entries made beside the file's directory", made_in("a/b/"), true},
      {3, "files made beside the file and beside the top directory",
       [&](const Volume& v) {
         made_beside_the_file(v);
         made_in("")(v);
       },
       true},
      {3, "a write to the file", written, true},
      {3, "an attribute of the middle directory changed",
       [](const Volume& v) { ASSERT_EQ(0, chmod(v.Path("a/b").c_str(), 0750)); }, true},
      {3, "a rename in the volume's own directory", [](const Volume& v) { v.Rename("o", "x"); }, true},
      {3, "the file renamed away and back", renamed_away_and_back, false},
      {3, "the file swapped for the decoy and back, then written", swapped_and_back_then_written, false},
      {3, "its directory renamed away and back", directory_away_and_back("a/b/c"), false},
      {3, "the middle directory renamed away and back", directory_away_and_back("a/b"), false},
      {3, "the top directory renamed away and back", directory_away_and_back("a"), false},
      {3, "the top directories swapped",
       [](const Volume& v) {
         v.Rename("a", "x");
         v.Rename("o", "a");
       },
       false},
      {3, "its directory removed and made anew around it",
       [](const Volume& v) {
         v.Rename(v.Held(), "f.com");
         v.Rename(v.In("decoy.com"), "decoy.com");
         ASSERT_EQ(0, rmdir(v.Path("a/b/c").c_str()));
         v.MakeDirectory("a/b/c");
         v.Rename("f.com", v.Held());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " deep: " + c.what);
    const Volume volume(c.depth);
    const ScannedFile file(volume.Path(volume.Held()), volume.Conf());
    c.change(volume);
    EXPECT_EQ(c.led, NameLedToFile(file));
  }
}

// A lease's holder, told of the break, may act before the file's status is
// taken anew (OpenAfterLeaseBreak), after its lookup: the file counts where
// its name leads to it, whatever happened to it before that status.
TEST(NameWay, AFileBackFromALeaseBreakCountsWhereItsNameLeadsToIt) {
  const struct {
    int depth;
    const char* what;
    std::function<void(const Volume&)> at_the_break;
    bool led;
  } cases[] = {
      {1, "written", [](const Volume& v) { v.Rewrite(v.Held()); }, true},
      {1, "renamed away and back",
       [](const Volume& v) {
         v.Rename(v.Held(), v.In("hold"));
         v.Rename(v.In("hold"), v.Held());
       },
       true},
      {1, "swapped for the decoy",
       [](const Volume& v) {
         v.Rename(v.Held(), v.In("hold"));
         v.Rename(v.In("decoy.com"), v.Held());
       },
       false},
      {1, "its directory swapped for another",
       [](const Volume& v) {
         v.Rename("a", "x");
         v.Rename("o", "a");
       },
       false},
      // The name still leads to the file, through a link that the user may
      // point elsewhere at any moment: no look follows it.
      {3, "its directory put elsewhere, a link to it at its name",
       [](const Volume& v) {
         v.Rename("a/b/c", "a/b/x");
         ASSERT_EQ(0, symlink("x", v.Path("a/b/c").c_str()));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Volume volume(c.depth);
    const ScannedFile opened(volume.Path(volume.Held()), volume.Conf());
    c.at_the_break(volume);
    const std::shared_ptr<const ScannedFile> file = opened.OpenAfterLeaseBreak(O_RDONLY);
    ASSERT_TRUE(file);
    EXPECT_EQ(c.led, NameLedToFile(*file));
  }
}

// The way is told from the file's lookup on, not from the send: a rename
// between its open and the scan is not missed.
TEST(NameWay, AFileRenamedSinceItsOpenNeverCounts) {
  const Volume volume(3);
  const ScannedFile file(volume.Path(volume.Held()), volume.Conf());
  volume.Rename("a", "x");
  volume.Rename("o", "a");
  EXPECT_FALSE(NameLedToFile(file));
  volume.Rename("a", "o");
  volume.Rename("x", "a");
  EXPECT_FALSE(NameLedToFile(file));
}

// A file outside every volume is protected from its own directory down.
TEST(NameWay, OutsideTheVolumesTheWayStartsAtTheFilesDirectory) {
  const Volume volume(3);
  const ConfHolder no_volumes;
  const ScannedFile file(volume.Path(volume.Held()), no_volumes);
  volume.Rename("a", "x");
  volume.Rename("x", "a");
  EXPECT_TRUE(NameLedToFile(file));
  volume.Rename(volume.Held(), volume.In("g.com"));
  volume.Rename(volume.In("g.com"), volume.Held());
  EXPECT_FALSE(NameLedToFile(file));
}

}  // namespace
}  // namespace nss
}  // namespace quvex
