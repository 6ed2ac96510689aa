// The daemon as a process, end to end, on files whose names XML mangles (CR,
// CR LF) or cannot carry at all (ESC, bytes that are not UTF-8): each one
// holding the test virus is scanned and quarantined, and its log lines show
// the name escaped.
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/qx_log_escape.h"
#include "daemon/support/e2e_scene.h"

namespace quvex {
namespace {

using test_support::E2eScene;
using test_support::kE2eEicar;

TEST(E2eNamesTest, EveryNameHoldingAVirusIsScannedAndActioned) {
  QX_SKIP_WITHOUT_FUSE();
  // A known virus that is not cured goes to quarantine.
  E2eScene::Options options;
  options.config = {"Actions/Infected=quarantine"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  const struct {
    std::string name;
    bool carried;  // NSS can be asked about it
  } cases[] = {
      {"cr\r.com", true},
      {"crlf\r\n.com", true},
      {"esc\x1b[31m.com", false},
      {"latin\xe4.com", false},
  };
  const std::string eicar = kE2eEicar;
  int unknown_modifiers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(base::ForDisplay(c.name));
    scene.Write(c.name, eicar);
    const std::string action = base::ForDisplay(
        "[" + scene.Vol(c.name) + "] size=" + std::to_string(eicar.size()) +
        " setting=Incurable action=quarantine viruses=[EICAR-Test-File]");
    ASSERT_TRUE(scene.WaitForMessage("WARN", action)) << scene.Digest();
    EXPECT_FALSE(boost::filesystem::exists(scene.Backing(c.name)));
    if (!c.carried) ++unknown_modifiers;
    EXPECT_EQ(c.carried ? 0 : 1,
              scene.Count("ERROR", base::ForDisplay("Can`t get the modifier of [" +
                                                    scene.Vol(c.name) + "]")));
  }
  EXPECT_EQ(unknown_modifiers, scene.Count("ERROR", "Can`t get the modifier of ")) << scene.Digest();
  EXPECT_EQ(0, scene.Count("ERROR", "Error in processing")) << scene.Digest();
  int quarantined = 0;
  for (boost::filesystem::directory_iterator it(scene.QuarantineDir()), end; it != end; ++it) {
    ++quarantined;
  }
  EXPECT_EQ(8, quarantined);  // a data file and its "-info" for each
  // Every line of the log is one line: no name broke one or carried a
  // terminal control.
  for (const char c : scene.LogText()) {
    const unsigned char byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f && byte < 0x80))
        << "raw byte " << static_cast<int>(byte);
  }
}

}  // namespace
}  // namespace quvex
