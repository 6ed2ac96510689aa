// The daemon as a process, end to end: a name with backslashes has every
// file it can denote scanned, a decoy's neighbour included.
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/qx_log_escape.h"
#include "daemon/support/e2e_scene.h"

namespace quvex {
namespace {

using test_support::E2eScene;

const char kClean[] = "clean";

std::string Clean(const E2eScene& scene, const std::string& name) {
  return "[" + scene.Vol(name) + "] size=" + std::to_string(sizeof kClean - 1) + " - ok";
}

// A backslash in a Linux name is kept in the event's name, where it reads as
// a separator too: each file the name can denote is scanned, with its own
// size.
TEST(E2eRenamesTest, EveryFileANameWithBackslashesCanDenoteIsScanned) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  // A flagged file is only reported: it stays where it is.
  options.scanner_rules = {"FLAG code=0x40 virus=Flag short=Flag,S ext=0x40:1"};
  options.config = {"Actions/Suspicious=report"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  const struct {
    const char* what;
    std::vector<std::string> behind;  // made behind the volume: clean files, directories
    std::string written;              // the flagged file, through the mount
  } cases[] = {
      {"a literal backslash", {}, "a\\b.com"},
      {"a clean decoy beside it", {"c/d.com"}, "c\\d.com"},
      {"a literal backslash below a directory", {"e/"}, "e/f\\g.com"},
  };
  const std::string flagged = "FLAG";
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    for (const std::string& name : c.behind) {
      boost::filesystem::create_directories(boost::filesystem::path(scene.Backing(name)).parent_path());
      if (name.back() == '/') continue;
      scene.WriteBehind(name, kClean);
      expected.push_back(base::ForDisplay(Clean(scene, name)));
    }
    scene.Write(c.written, flagged);
    expected.push_back(base::ForDisplay("[" + scene.Vol(c.written) + "] size=" +
                                        std::to_string(flagged.size()) +
                                        " setting=Suspicious action=report"));
  }
  ASSERT_TRUE(test_support::E2eWaitFor([&] {
    for (const std::string& line : expected) {
      if (scene.Count("INFO", line) + scene.Count("WARN", line) == 0) return false;
    }
    return true;
  })) << scene.Digest();
  EXPECT_TRUE(scene.Messages("ERROR").empty()) << scene.Digest();
}

}  // namespace
}  // namespace quvex
