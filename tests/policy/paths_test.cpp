// The daemon's scanning scope: IsExcluded and IsInSet over one table each,
// with the DEBUG lines each decision writes.
#include "nss/policy/paths.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "nss/policy/conf_holder.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace nss {
namespace {

using test_support::PolicyLogMessages;
using test_support::SyslogCapture;
// Rows of expected DEBUG messages and list entries are plain string vectors, compared whole with
// EXPECT_EQ.
typedef std::vector<std::string> Lines;

// One IsExcluded case: the protected volumes and the included and excluded lists to configure, the
// path asked about, the expected answer, and every DEBUG message that decision must write, in
// order.
struct ScopeCase {
  const char* what;
  Lines volumes;
  Lines included;
  Lines excluded;
  std::string path;
  bool excluded_expected;
  // An empty vector means the decision must log nothing at DEBUG level. For example, a path
  // outside the mount directory is rejected without any message.
  Lines debug;
};

// The rows show how the decision is made. The path must start with "/media/nss/" including its
// slash. The part after it, e.g. "VOL1/tmp/x", is first checked against the protected volumes and
// then matched as a plain byte prefix, with no component boundary and no case folding. The
// included list is checked before the excluded one, so "VOL1/data" in included keeps "VOL1/data/x"
// even though "VOL1" is excluded.
TEST(IsExcluded, DecidesByMountDirVolumesAndPrefixesOfBothLists) {
  const ScopeCase cases[] = {
      {"outside the mount directory", {}, {}, {}, "/var/tmp/a", true, {}},
      {"shares only the text of the mount directory",
       {},
       {},
       {},
       "/media/nssdata/VOL1/a",
       true,
       {}},
      {"the mount directory without its slash", {}, {}, {}, "/media/nss", true, {}},
      {"empty lists scan everything below", {}, {}, {}, "/media/nss/VOL2/x", false, {}},
      {"the mount directory itself", {}, {}, {}, "/media/nss/", false, {}},
      {"not on a protected volume",
       {"VOL1", "VOL3"},
       {},
       {},
       "/media/nss/VOL2/a",
       true,
       {"Can`t find [VOL2/a] in protected volumes: VOL1, VOL3"}},
      {"on a protected volume", {"VOL1"}, {}, {}, "/media/nss/VOL1/a", false, {}},
      {"volume names are plain prefixes too", {"VOL1"}, {}, {}, "/media/nss/VOL10/a", false, {}},
      {"the mount directory with protected volumes",
       {"VOL1"},
       {},
       {},
       "/media/nss/",
       true,
       {"Can`t find [] in protected volumes: VOL1"}},
      {"excluded subtree",
       {},
       {},
       {"VOL1/tmp"},
       "/media/nss/VOL1/tmp/x",
       true,
       {"IsInSet: check VOL1/tmp/x and VOL1/tmp", "Match [VOL1/tmp/x] with VOL1/tmp"}},
      {"no component boundary: a longer directory name",
       {},
       {},
       {"VOL1/tmp"},
       "/media/nss/VOL1/tmpfiles/x",
       true,
       {"IsInSet: check VOL1/tmpfiles/x and VOL1/tmp", "Match [VOL1/tmpfiles/x] with VOL1/tmp"}},
      {"no component boundary: a file beside the directory",
       {},
       {},
       {"VOL1/tmp"},
       "/media/nss/VOL1/tmp.txt",
       true,
       {"IsInSet: check VOL1/tmp.txt and VOL1/tmp", "Match [VOL1/tmp.txt] with VOL1/tmp"}},
      {"shorter than the excluded entry",
       {},
       {},
       {"VOL1/tmp"},
       "/media/nss/VOL1/tm",
       false,
       {"IsInSet: check VOL1/tm and VOL1/tmp"}},
      {"no case folding",
       {},
       {},
       {"VOL1/tmp"},
       "/media/nss/vol1/tmp/x",
       false,
       {"IsInSet: check vol1/tmp/x and VOL1/tmp"}},
      {"included wins over a shorter excluded entry",
       {},
       {"VOL1/data"},
       {"VOL1"},
       "/media/nss/VOL1/data/x",
       false,
       {"IsInSet: check VOL1/data/x and VOL1/data", "Match [VOL1/data/x] with VOL1/data"}},
      {"outside the included entry the excluded one applies",
       {},
       {"VOL1/data"},
       {"VOL1"},
       "/media/nss/VOL1/other",
       true,
       {"IsInSet: check VOL1/other and VOL1/data", "IsInSet: check VOL1/other and VOL1",
        "Match [VOL1/other] with VOL1"}},
      {"included wins also when shorter",
       {},
       {"VOL1"},
       {"VOL1/data"},
       "/media/nss/VOL1/data/x",
       false,
       {"IsInSet: check VOL1/data/x and VOL1", "Match [VOL1/data/x] with VOL1"}},
      {"a slash run after the mount directory",
       {"VOL1"},
       {},
       {"VOL1/a"},
       "/media/nss//VOL1/a",
       true,
       {"IsInSet: check VOL1/a and VOL1/a", "Match [VOL1/a] with VOL1/a"}},
      {"protected, then excluded",
       {"VOL1"},
       {},
       {"VOL1/tmp"},
       "/media/nss/VOL1/tmp/x",
       true,
       {"IsInSet: check VOL1/tmp/x and VOL1/tmp", "Match [VOL1/tmp/x] with VOL1/tmp"}},
  };
  // Each case builds its own ConfHolder, so lists from an earlier row never carry into a later
  // one.
  for (const ScopeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ConfHolder conf;
    // The trailing slash matters: "/media/nss" and "/media/nssdata/..." must both fall outside it.
    conf.m_nss_volumes_mount_dir = "/media/nss/";
    conf.m_protected_volumes = c.volumes;
    conf.m_included_paths = c.included;
    conf.m_excluded_paths = c.excluded;
    // A fresh capture per case keeps the previous case's messages out of this comparison.
    SyslogCapture log;
    EXPECT_EQ(c.excluded_expected, IsExcluded(c.path, conf));
    // The whole list is compared, so an extra, missing or reordered DEBUG line fails the case.
    EXPECT_EQ(c.debug, PolicyLogMessages(log, "DEBUG"));
  }
}

// Only the number of DEBUG lines is checked here: one "check" line per entry examined, plus one
// "Match" line when an entry matches.
struct SetCase {
  std::string path;
  Lines set;
  bool matches;
  size_t debug_lines;
};

// For "VOL1/a" against {"VOL2", "VOL1", "VOL1/a"}, the function checks "VOL2", checks "VOL1", then
// matches it: three lines, and the third entry is never examined.
TEST(IsInSet, MatchesTheFirstEntryThatIsAPrefix) {
  const SetCase cases[] = {
      {"VOL1/a", {}, false, 0},                         // an empty set writes nothing
      {"", {"a"}, false, 1},                            // an empty path matches only ...
      {"", {"a", ""}, true, 3},                         // ... an empty entry
      {"VOL1/a", {""}, true, 2},                        // which is a prefix of every path
      {"VOL1/a", {"VOL2", "VOL1", "VOL1/a"}, true, 3},  // stops at the first
      {"VOL1", {"VOL1/a"}, false, 1},                   // an entry longer than the path
  };
  for (const SetCase& c : cases) {
    // The path is in the trace because several rows share the same set.
    SCOPED_TRACE("path '" + c.path + "'");
    SyslogCapture log;
    EXPECT_EQ(c.matches, IsInSet(c.path.c_str(), c.set));
    EXPECT_EQ(c.debug_lines, PolicyLogMessages(log, "DEBUG").size());
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
