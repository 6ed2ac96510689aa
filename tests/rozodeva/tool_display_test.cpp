// Names holding line breaks, terminal controls, bytes that are not UTF-8,
// characters that reorder the text and backslashes: the tool shows each entry
// on one line, escaped, on its output and in its log.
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

// A name that reorders the text after it, breaks its line or holds a
// backslash shows in a form no other name shares: the listing line of each
// holds the form written here, and no other line does.
TEST_F(ToolDisplayTest, NamesThatWouldReadAsOthersShowEscaped) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"invoice\xe2\x80\xae" "fdp.exe", "invoice\\xE2\\x80\\xAEfdp.exe"},
      {"isolate\xe2\x81\xa7" "fdp.exe\xe2\x81\xa9", "isolate\\xE2\\x81\\xA7fdp.exe\\xE2\\x81\\xA9"},
      {"line\xe2\x80\xa8" "break.txt", "line\\xE2\\x80\\xA8break.txt"},
      {"twin\nname.txt", "twin\\nname.txt"},
      {"twin\\nname.txt", "twin\\\\nname.txt"},
  };
  for (const auto& c : cases) m_store->Put(c.name, "x");
  const ToolResult shown = m_store->Run({});
  ASSERT_EQ(0, shown.status) << shown.err;
  const std::vector<std::string> lines = SplitLines(shown.out);
  ASSERT_EQ(sizeof cases / sizeof cases[0], lines.size()) << shown.out;
  for (const auto& c : cases) {
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(c.shown) != std::string::npos;
              }))
        << c.shown << " in\n" << shown.out;
  }
}

}  // namespace
}  // namespace test_support
}  // namespace quvex
