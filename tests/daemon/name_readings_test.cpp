// NameReadings: which files of a volume an event name with backslashes can
// denote, on a directory of the local file system standing for the volume.
#include <fcntl.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/qx_log_escape.h"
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

// The WARN lines captured.
std::vector<std::string> Warnings(const test_support::SyslogCapture& log) {
  std::vector<std::string> warnings;
  for (const test_support::SyslogLine& line : log.Lines()) {
    if ((line.priority & LOG_PRIMASK) == LOG_WARNING) warnings.push_back(line.text);
  }
  return warnings;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A search that does not end fails the test after this, and only then is
// it waited for that long.
constexpr std::chrono::seconds kNoReturnAfter{20};

// readings->Files(name, 99) on a thread of its own. A thread that never
// returns cannot be stopped: it is left running, sharing what it uses, and
// the test fails.
std::vector<NameReadings::File> FilesWithin(const std::shared_ptr<NameReadings>& readings,
                                            const std::string& name) {
  auto search = std::make_shared<std::packaged_task<std::vector<NameReadings::File>()>>(
      [readings, name] { return readings->Files(name, 99); });
  std::future<std::vector<NameReadings::File>> files = search->get_future();
  std::thread thread([search] { (*search)(); });
  const auto deadline = std::chrono::steady_clock::now() + kNoReturnAfter;
  if (files.wait_until(deadline) != std::future_status::ready) {
    thread.detach();
    ADD_FAILURE() << "no return " << kNoReturnAfter.count() << " s after it began";
    return {};
  }
  thread.join();
  return files.get();
}

// While it lives, the process can open only `more` descriptors: the limit
// is the (more + 1)-th free descriptor number, so that exactly `more` free
// numbers lie below it.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t more) {
    EXPECT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &m_saved));
    int number = 0;
    for (rlim_t free = 0;; ++number) {
      if (::fcntl(number, F_GETFD) == -1 && errno == EBADF && free++ == more) break;
    }
    rlimit limited = m_saved;
    limited.rlim_cur = static_cast<rlim_t>(number);
    EXPECT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limited));
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit m_saved{};
};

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
      // The file of a place before the directories below it.
      {"every reading",
       {"h/i/j", "h\\i/j", "h/i\\j", "h\\i\\j"},
       "\\h\\i\\j",
       {"h/i/j", "h\\i\\j", "h/i\\j", "h\\i/j"}},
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

// A chain of directories each named "\" and, at its bottom, a file named by
// as many backslashes and "x": each backslash of the name is a separator, a
// doubled one or a character, so the search reaches each of its places in
// as many ways as the Fibonacci numbers, and its places outnumber those it
// enters. The call returns, every place it entered had its file looked at,
// and one WARN line names the name and where the search stopped.
TEST(NameReadingsTest, ANameOfTooManyReadingsIsSearchedInBoundedTimeAndNamedInAWarning) {
  for (const size_t depth : {size_t(30), size_t(60)}) {
    SCOPED_TRACE(depth);
    test_support::ScratchDir volume;
    std::string chain;
    for (size_t i = 0; i < depth; ++i) chain += "\\/";
    Make(volume.Path(), chain + std::string(depth, '\\') + "x");
    // The file of the first place entered: every backslash a character.
    const std::string all_literal = std::string(3 * depth, '\\') + "x";
    Make(volume.Path(), all_literal);
    const std::string name = "\\" + all_literal;
    test_support::SyslogCapture log;
    const std::vector<NameReadings::File> files =
        FilesWithin(std::make_shared<NameReadings>(volume.Path()), name);
    std::vector<std::string> paths;
    for (const NameReadings::File& file : files) paths.push_back(file.path);
    // The first reading, "x" at the top, is there although nothing stands
    // at it: the search could not say that no other reading is the file.
    EXPECT_EQ(std::vector<std::string>({volume / "x", volume / all_literal}), paths);
    const std::vector<std::string> warnings = Warnings(log);
    EXPECT_EQ(1u, warnings.size());
    const std::string warning = warnings.empty() ? std::string() : warnings[0];
    EXPECT_TRUE(Contains(warning, "[" + base::ForDisplay(name) + "] on " + volume.Path() +
                                      " - not every reading of the name was checked"))
        << warning;
    EXPECT_TRUE(Contains(warning, "the search stopped after looking into " +
                                      std::to_string(NameReadings::kPlacesLookedInto) +
                                      " places, the most for one name, before " + volume.Path() +
                                      "/"))
        << warning;
  }
}

// An ordinary name needs a place per component: one far deeper than a
// volume's names ever are still has every reading looked at.
TEST(NameReadingsTest, ADeepOrdinaryNameIsSearchedWhole) {
  test_support::ScratchDir volume;
  std::string directories;
  std::string name;
  for (size_t i = 0; i + 1 < NameReadings::kPlacesLookedInto; ++i) {
    directories += "d/";
    name += "\\d";
  }
  Make(volume.Path(), directories + "x\\y.com");
  test_support::SyslogCapture log;
  NameReadings readings(volume.Path());
  EXPECT_EQ(std::vector<std::string>({volume / (directories + "x\\y.com")}),
            Paths(readings, name + "\\x\\y.com"));
  EXPECT_EQ(std::vector<std::string>(), Warnings(log));
}

// Every grouping of eleven segments "a" exists, as directories all but the
// one the search comes to last, which is a file: 2,046 directories. The
// search holds a few descriptors at a time, whatever it goes through: given
// no more than that, it opens every directory it looks into; and the file
// is checked or named in the WARN line.
TEST(NameReadingsTest, ASearchHoldsABoundedNumberOfDescriptors) {
  test_support::ScratchDir volume;
  const size_t segments = 11;
  const std::string last = std::string("a\\a\\a\\a\\a\\a\\a\\a\\a\\a") + "/a";
  std::function<void(const std::string&, size_t)> make = [&](const std::string& below,
                                                              size_t left) {
    std::string component;
    for (size_t used = 1; used <= left; ++used) {
      component += used == 1 ? "a" : "\\a";
      const std::string path = below + component;
      if (used < left) {
        Make(volume.Path(), path + "/");
        make(path + "/", left - used);
      } else {
        Make(volume.Path(), path == last ? path : path + "/");
      }
    }
  };
  make("", segments);
  std::string name;
  for (size_t i = 0; i < segments; ++i) name += "\\a";

  const int before = test_support::OpenDescriptorCount();
  test_support::SyslogCapture log;
  NameReadings readings(volume.Path());
  std::vector<std::string> paths;
  {
    // The volume's directory, those kept, and two for a moment.
    ScopedDescriptorLimit limit(NameReadings::kCachedDirectories + 3);
    paths = Paths(readings, name);
  }
  EXPECT_GE(before + static_cast<int>(NameReadings::kCachedDirectories) + 1,
            test_support::OpenDescriptorCount());
  readings.Forget();
  EXPECT_EQ(before, test_support::OpenDescriptorCount());

  const std::vector<std::string> warnings = Warnings(log);
  for (const std::string& warning : warnings) {
    EXPECT_FALSE(Contains(warning, "Too many open files")) << warning;
  }
  const bool checked = std::find(paths.begin(), paths.end(), volume / last) != paths.end();
  EXPECT_TRUE(checked || (warnings.size() == 1 &&
                          Contains(warnings[0], "[" + base::ForDisplay(name) + "]")))
      << ::testing::PrintToString(warnings);
}

// Directories that cannot be opened for want of descriptors hide nothing
// silently: the WARN line names them and why, and the first reading is
// among the files as always.
TEST(NameReadingsTest, ADirectoryThatCannotBeOpenedIsNamedInAWarning) {
  const struct {
    const char* what;
    rlim_t descriptors;  // the process can open
    std::string made;
    std::string name;
    std::vector<std::string> paths;  // relative to the volume, in order
    std::string not_looked_into;     // relative to the volume
  } cases[] = {
      {"not even the volume", 0, "a\\b.com", "\\a\\b.com", {"a/b.com"}, ""},
      {"the volume only", 1, "a/b\\c.com", "\\a\\b\\c.com", {"a/b/c.com"}, "a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ScratchDir volume;
    Make(volume.Path(), c.made);
    // The undefined-behaviour sanitizer checks a call's object type against
    // a cache it fills the first time, reading the object through a pipe of
    // its own: without descriptors that read fails and it reports a type
    // mismatch. A search with descriptors to spare fills it first.
    NameReadings warm_up(volume.Path());
    Paths(warm_up, c.name);
    NameReadings readings(volume.Path());
    test_support::SyslogCapture log;
    std::vector<std::string> paths;
    {
      ScopedDescriptorLimit limit(c.descriptors);
      paths = Paths(readings, c.name);
    }
    std::vector<std::string> expected;
    for (const std::string& path : c.paths) expected.push_back(volume / path);
    EXPECT_EQ(expected, paths);
    const std::vector<std::string> warnings = Warnings(log);
    EXPECT_EQ(1u, warnings.size());
    const std::string warning = warnings.empty() ? std::string() : warnings[0];
    EXPECT_TRUE(Contains(warning, "[" + base::ForDisplay(c.name) + "] on " + volume.Path() +
                                      " - not every reading of the name was checked"))
        << warning;
    EXPECT_TRUE(Contains(warning, "could not look into " + volume / c.not_looked_into +
                                      ": Too many open files"))
        << warning;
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
