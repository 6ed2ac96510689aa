// NssName: how a listed name splits into its components, in both forms of
// NSS names, whether other readings of it may exist, and the path of its
// first reading on a volume, refused for a name that leaves the volume.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "nss/daemon/nss_name.h"

namespace quvex {
namespace nss {
namespace {

// Each component after its separator, in brackets: `\[p]/[]` is "p" after a
// backslash, then an empty one after a '/'. Read off the members, as the
// directory tree reads them.
std::string Shown(const NssName& name) {
  std::string shown;
  for (size_t i = 0; i < name.directories.size(); ++i) {
    shown += name.separators[i] + ("[" + name.directories[i] + "]");
  }
  return shown + name.leaf_separator + "[" + name.leaf + "]";
}

// The same, read through the accessors the readings' search uses.
std::string ShownByIndex(const NssName& name) {
  std::string shown;
  for (size_t i = 0; i < name.ComponentCount(); ++i) {
    shown += name.SeparatorBefore(i) + ("[" + name.Component(i) + "]");
  }
  return shown;
}

// The first reading's path on the volume "/v", or the error's text.
std::string PathOrError(const NssName& name) {
  try {
    return name.FirstReadingPath("/v");
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
}

TEST(NssNameTest, ANameSplitsIntoItsComponentsAsWritten) {
  const struct {
    std::string name;
    std::string components;  // as Shown writes them
    bool holds_backslash;
    bool other_readings;
    std::string path;  // on "/v", or the error
  } cases[] = {
      // Both forms, and the two mixed: a '/' is never a character.
      {"\\p\\sub\\f", "\\[p]\\[sub]\\[f]", true, true, "/v/p/sub/f"},
      {"/p/sub/f", "/[p]/[sub]/[f]", false, false, "/v/p/sub/f"},
      {"/p\\sub/f", "/[p]\\[sub]/[f]", true, true, "/v/p/sub/f"},
      {"\\p/sub\\f", "\\[p]/[sub]\\[f]", true, true, "/v/p/sub/f"},
      {"\\f", "\\[f]", false, false, "/v/f"},
      // The separator before the first component stands between none.
      {"\\d\\", "\\[d]\\[]", true, true, "/v/d/"},
      {"/d/", "/[d]/[]", false, false, "/v/d/"},
      // Empty components are kept; the first reading drops the leading ones
      // only.
      {"\\\\a.txt", "\\[]\\[a.txt]", true, true, "/v/a.txt"},
      {"/\\/a", "/[]\\[]/[a]", true, true, "/v/a"},
      {"\\a\\\\b", "\\[a]\\[]\\[b]", true, true, "/v/a//b"},
      {"\\.\\a\\.", "\\[.]\\[a]\\[.]", true, true, "/v/./a/."},
      {"\\", "\\[]", false, false, "/v/"},
      {"\\\\", "\\[]\\[]", true, true, "/v/"},
      // Without a leading separator: NSS's own one stands for it, and the
      // name leaves the volume, which has no other readings looked for.
      {"a.txt", "\\[a.txt]", false, false, "wrong file name 'a.txt': outside the volume"},
      {"a\\b", "\\[a]\\[b]", true, false, "wrong file name 'a/b': outside the volume"},
      {"", "\\[]", false, false, "wrong file name '': outside the volume"},
      // A ".." component leaves the volume, whichever the separators; ".."
      // within a component does not.
      {"\\..\\..\\etc\\passwd", "\\[..]\\[..]\\[etc]\\[passwd]", true, true,
       "wrong file name '/../../etc/passwd': outside the volume"},
      {"/dir/..", "/[dir]/[..]", false, false, "wrong file name '/dir/..': outside the volume"},
      {"\\..", "\\[..]", false, false, "wrong file name '/..': outside the volume"},
      {"/d\\..\\x", "/[d]\\[..]\\[x]", true, true, "wrong file name '/d/../x': outside the volume"},
      {"\\..x\\a..", "\\[..x]\\[a..]", true, true, "/v/..x/a.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NssName name(c.name);
    EXPECT_EQ(c.components, Shown(name));
    EXPECT_EQ(c.components, ShownByIndex(name));
    EXPECT_EQ(c.holds_backslash, name.HoldsBackslash());
    EXPECT_EQ(c.other_readings, name.HasOtherReadings());
    EXPECT_EQ(c.path, PathOrError(name));
    EXPECT_EQ(c.path.compare(0, 3, "/v/") != 0, name.LeavesVolume());
    // What was listed, put together again from the components.
    std::string written;
    for (size_t i = 0; i < name.ComponentCount(); ++i) {
      if (i > 0 || name.rooted) written += name.SeparatorBefore(i);
      written += name.Component(i);
    }
    EXPECT_EQ(c.name, written);
  }
}

TEST(NssNameTest, TheFirstReadingJoinsTheVolumeWithOneSlash) {
  const struct {
    std::string volume;
    std::string path;
  } cases[] = {
      {"/media/nss/VOL1", "/media/nss/VOL1/d/a"},
      {"/media/nss/VOL1//", "/media/nss/VOL1/d/a"},
      {"/", "/d/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.path, NssName("\\d\\a").FirstReadingPath(c.volume)) << c.volume;
  }
}

// A deletion's place is checked against every reading of its name: each
// backslash between components either way, a slash one way only, and the
// leading separators dropped however many there are.
TEST(NssNameTest, APathIsAReadingWhereItsBackslashesWereSeparatorsOrCharacters) {
  const std::string volume = "/media/nss/VOL1";
  const struct {
    const char* name;
    const char* path;
    bool reads;
  } cases[] = {
      {"\\p\\sub\\f", "/media/nss/VOL1/p/sub/f", true},
      {"\\p\\sub\\f", "/media/nss/VOL1/p\\sub\\f", true},
      {"\\p\\sub\\f", "/media/nss/VOL1/p\\sub/f", true},
      {"/p\\sub/f", "/media/nss/VOL1/p\\sub/f", true},
      {"\\\\p\\f", "/media/nss/VOL1/p/f", true},
      {"/p/f", "/media/nss/VOL1/p\\f", false},
      {"\\p\\sub\\f", "/media/nss/VOL1/q/sub/f", false},
      {"\\p\\f", "/media/nss/VOL1/p/f/g", false},
      {"\\p\\f", "/media/nss/VOL2/p/f", false},
      {"p\\f", "/media/nss/VOL1/p/f", false},
      {"\\..\\f", "/media/nss/f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reads, NssName(c.name).ReadsAs(volume, c.path)) << c.name << " as " << c.path;
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
