// NameReadings: which files of a volume an event name with backslashes can
// denote, on a directory of the local file system standing for the volume.
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "nss/daemon/name_readings.h"

namespace quvex {
namespace nss {
namespace {

// An entry made in the volume: a regular file (of as many bytes as its name
// has), unless it ends with '/' (a directory) or holds " -> " (a symbolic
// link to what follows).
void Make(const std::string& volume, const std::string& entry) {
  const std::string::size_type arrow = entry.find(" -> ");
  const boost::filesystem::path path = volume + "/" + entry.substr(0, arrow);
  boost::filesystem::create_directories(path.parent_path());
  if (arrow != std::string::npos) {
    ASSERT_EQ(0, ::symlink(entry.substr(arrow + 4).c_str(), path.c_str()));
  } else if (entry.back() == '/') {
    boost::filesystem::create_directories(path);
  } else {
    test_support::WriteWholeFile(path.string(), entry);
  }
}

std::vector<std::string> Described(const std::vector<NameReadings::File>& files) {
  std::vector<std::string> described;
  for (const NameReadings::File& file : files) {
    described.push_back(file.path + " size=" + std::to_string(file.size));
  }
  return described;
}

std::vector<std::string> Paths(NameReadings& readings, const std::string& name) {
  std::vector<std::string> paths;
  for (const NameReadings::File& file : readings.Files(name, 0)) paths.push_back(file.path);
  return paths;
}

TEST(NameReadingsTest, EveryExistingReadingOfTheBackslashesIsAFileToCheck) {
  const struct {
    const char* what;
    std::vector<std::string> made;
    std::string name;
    std::vector<std::string> paths;  // relative to the volume, in order
  } cases[] = {
      {"one component, nothing there", {}, "\\x.com", {"x.com"}},
      {"nothing under any reading", {}, "\\a\\b.com", {"a/b.com"}},
      {"the first reading", {"a/b.com"}, "\\a\\b.com", {"a/b.com"}},
      {"a literal backslash", {"a\\b.com"}, "\\a\\b.com", {"a\\b.com"}},
      {"a decoy beside it", {"c/d.com", "c\\d.com"}, "\\c\\d.com", {"c/d.com", "c\\d.com"}},
      {"a literal one below a separator", {"e/f\\g.com"}, "\\e\\f\\g.com", {"e/f\\g.com"}},
      {"a separator below a literal one", {"e\\f/g.com"}, "\\e\\f\\g.com", {"e\\f/g.com"}},
      {"every reading",
       {"h/i/j", "h\\i/j", "h/i\\j", "h\\i\\j"},
       "\\h\\i\\j",
       {"h/i/j", "h/i\\j", "h\\i/j", "h\\i\\j"}},
      {"a doubled backslash", {"k/\\l.com"}, "\\k\\\\l.com", {"k/\\l.com"}},
      {"a '/' is always a separator", {"m\\n/o"}, "\\m/n\\o", {"m/n/o"}},
      // Only regular files: a directory or a link is no other reading, and
      // the first reading is then taken as it stands.
      {"a directory", {"p\\q.com/"}, "\\p\\q.com", {"p/q.com"}},
      {"a link", {"r\\s.com -> /etc/passwd"}, "\\r\\s.com", {"r/s.com"}},
      // The first reading is kept as it always was, for the worker to refuse.
      {"a link on the way", {"t/u.com", "v -> t", "v\\u.com"}, "\\v\\u.com",
       {"v/u.com", "v\\u.com"}},
      // ".." is never a literal name, but it can be part of one.
      {"a literal name with ..", {"..\\w.com"}, "\\..\\w.com", {"..\\w.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ScratchDir volume;
    for (const std::string& entry : c.made) Make(volume.Path(), entry);
    // A file found under several readings has its own size; a name read
    // the first way only keeps the size listed.
    const bool listed = c.paths.size() == 1 && c.paths[0].find('\\') == std::string::npos;
    std::vector<std::string> expected;
    for (const std::string& path : c.paths) {
      expected.push_back(volume / path + " size=" + std::to_string(listed ? 99 : path.size()));
    }
    NameReadings readings(volume.Path());
    EXPECT_EQ(expected, Described(readings.Files(c.name, 99)));
  }
}

TEST(NameReadingsTest, ANameThatLeavesTheVolumeUnderEveryReadingIsRefused) {
  test_support::ScratchDir volume;
  NameReadings readings(volume.Path());
  for (const std::string name : {"\\..\\..\\etc\\passwd", "\\dir\\..", "a\\b"}) {
    try {
      readings.Files(name, 0);
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& error) {
      std::string shown = name;
      for (char& c : shown) {
        if (c == '\\') c = '/';
      }
      EXPECT_EQ("wrong file name '" + shown + "': outside the volume", std::string(error.what()));
    }
  }
}

// The names of one directory, one after the other: from the second name
// with a backslash on, the directory's entries are read once instead of a
// lookup per name; a directory with more entries than are read is asked
// name by name. Either way each name gives its own files.
TEST(NameReadingsTest, ADirectoryAskedForManyNamesGivesEachItsOwnFiles) {
  for (const size_t padding : {size_t(0), NameReadings::kListedEntries}) {
    SCOPED_TRACE(padding);
    test_support::ScratchDir volume;
    for (size_t i = 0; i < padding; ++i) Make(volume.Path(), "d/pad" + std::to_string(i));
    for (const char* entry : {"d/x\\1.com", "d/x/2.com", "d/x\\3.com", "d/x/3.com"}) {
      Make(volume.Path(), entry);
    }
    NameReadings readings(volume.Path());
    const struct {
      std::string name;
      std::vector<std::string> paths;
    } cases[] = {
        {"\\d\\x\\1.com", {"d/x\\1.com"}},
        {"\\d\\x\\2.com", {"d/x/2.com"}},
        {"\\d\\x\\3.com", {"d/x/3.com", "d/x\\3.com"}},
        {"\\d\\x\\4.com", {"d/x/4.com"}},
        {"\\d\\x\\1.com", {"d/x\\1.com"}},
    };
    for (const auto& c : cases) {
      std::vector<std::string> expected;
      for (const std::string& path : c.paths) expected.push_back(volume / path);
      EXPECT_EQ(expected, Paths(readings, c.name)) << c.name;
    }
  }
}

// The directories opened for one name serve the next ones, until Forget: a
// directory renamed since is then seen as it is now.
TEST(NameReadingsTest, ForgetDropsTheDirectoriesKeptOpen) {
  test_support::ScratchDir volume;
  Make(volume.Path(), "a/b\\c.com");
  NameReadings readings(volume.Path());
  ASSERT_EQ(std::vector<std::string>({volume / "a/b\\c.com"}), Paths(readings, "\\a\\b\\c.com"));
  boost::filesystem::rename(volume / "a", volume / "gone");
  EXPECT_EQ(std::vector<std::string>({volume / "a/b\\c.com"}), Paths(readings, "\\a\\b\\c.com"));
  readings.Forget();
  EXPECT_EQ(std::vector<std::string>({volume / "a/b/c.com"}), Paths(readings, "\\a\\b\\c.com"));
}

}  // namespace
}  // namespace nss
}  // namespace quvex
