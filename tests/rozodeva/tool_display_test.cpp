// Names holding line breaks, terminal controls and bytes that are not UTF-8:
// the tool shows each entry on one line, escaped, on its output and in its
// log.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/qx_log_escape.h"
#include "base/support/log_capture.h"
#include "nss/policy/quarantine_info.h"
#include "rozodeva/support/volume_quarantine.h"

namespace quvex {
namespace test_support {
namespace {

// Raw bytes a terminal would act on, or that would start a line.
bool HoldsControls(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c == 0x7f || c == 0x9b) return true;
  }
  return false;
}

class ToolDisplayTest : public ToolOnVolumeTest {};

TEST_F(ToolDisplayTest, EachEntryIsOneEscapedLine) {
  const std::vector<std::string> names = {
      "new\nline.txt",
      "cr\rlf.txt",
      "esc\x1b[2J.txt",
      "del\x7f\xc2\x9b" "c1.txt",
      "latin\xe4\x9b.txt",
  };
  std::vector<std::string> entries;
  for (const std::string& name : names) entries.push_back(m_store->Put(name, "x"));
  // A record written by hand whose original path forges a second entry.
  nss::QuarantineInfo forged;
  forged.m_original_path = "/v/a] size=1\nfake: original=[/etc/passwd";
  forged.m_code = 0x20;
  forged.m_viruses = {"Bad\x1b]0;title\x07"};
  forged.m_size = 1;
  forged.m_mode = 0100644;
  entries.push_back(m_store->PutRecord("by\nhand", forged, "x"));

  const ToolResult shown = m_store->Run({});
  ASSERT_EQ(0, shown.status) << shown.err;
  std::vector<std::string> expected;
  for (const std::string& entry : entries) {
    expected.push_back(base::ForDisplay(m_store->ShowLine(entry)));
  }
  std::vector<std::string> lines = SplitLines(shown.out);
  std::sort(expected.begin(), expected.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(expected, lines);
  EXPECT_FALSE(HoldsControls(shown.out));

  const ToolResult removed = m_store->Run({"--remove=."});
  ASSERT_EQ(0, removed.status) << removed.err;
  EXPECT_EQ(entries.size(), SplitLines(removed.out).size()) << removed.out;
  EXPECT_FALSE(HoldsControls(removed.out));
  // The tool's own log lines ("success remove from quarantine file ...").
  const std::string log = ReadWholeFile(m_store->LogPath());
  EXPECT_NE(std::string::npos, log.find(base::ForDisplay("success remove from quarantine file " +
                                                         entries.back())))
      << log;
  EXPECT_FALSE(HoldsControls(log));
}

}  // namespace
}  // namespace test_support
}  // namespace quvex
