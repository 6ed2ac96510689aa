// The info file's record: its archive bytes against a golden file, so that
// the format shared by the daemon and the tool (and every record already on
// disk) never drifts, and damaged records that must fail without asking for
// memory they cannot hold.
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "nss/policy/quarantine_info.h"

namespace quvex {
namespace nss {
namespace {

using test_support::ReadWholeFile;

const std::string kGoldenPath =
    std::string(QX_TEST_SOURCE_DIR) + "/policy/data/quarantine_record.golden";

// The record that the golden file holds: metadata with a zero byte, a line
// end and a byte above 127; a virus name with a blank; one report line.
QuarantineInfo GoldenRecord() {
  QuarantineInfo info;
  info.m_original_path = "/media/nss/VOL1/dir/eicar.com";
  info.m_nss_metadata = std::string("\x01\0 \n\xff", 5);
  info.m_code = 160;
  info.m_viruses = {"EICAR-Test-File", "Two words"};
  info.m_daemon_report = {"line one"};
  info.m_size = 68;
  info.m_put_time = 1299229507;
  info.m_mode = 0100644;
  return info;
}

QuarantineInfo Load(const std::string& text) {
  std::istringstream in(text);
  QuarantineInfo info;
  LoadQuarantineRecord(in, text.size(), info);
  return info;
}

TEST(QuarantineRecord, WritesTheGoldenBytes) {
  EXPECT_EQ(ReadWholeFile(kGoldenPath), SaveQuarantineRecord(GoldenRecord()));
}

TEST(QuarantineRecord, ReadsTheGoldenRecord) {
  const QuarantineInfo expected = GoldenRecord();
  const QuarantineInfo info = Load(ReadWholeFile(kGoldenPath));
  EXPECT_EQ(expected.m_original_path, info.m_original_path);
  EXPECT_EQ(expected.m_nss_metadata, info.m_nss_metadata);
  EXPECT_EQ(expected.m_code, info.m_code);
  EXPECT_EQ(expected.m_viruses, info.m_viruses);
  EXPECT_EQ(expected.m_daemon_report, info.m_daemon_report);
  EXPECT_EQ(expected.m_size, info.m_size);
  EXPECT_EQ(expected.m_put_time, info.m_put_time);
  EXPECT_EQ(expected.m_mode, info.m_mode);
}

TEST(QuarantineRecord, ExtremeValuesRoundTrip) {
  QuarantineInfo info;
  info.m_original_path = std::string(4096, '/');
  info.m_nss_metadata = std::string(300, '\0');
  info.m_code = -2147483647 - 1;
  info.m_viruses = {"", " ", "a\nb"};
  info.m_size = 18446744073709551615ull;
  info.m_put_time = -1;
  info.m_mode = 4294967295u;
  const QuarantineInfo back = Load(SaveQuarantineRecord(info));
  EXPECT_EQ(info.m_original_path, back.m_original_path);
  EXPECT_EQ(info.m_nss_metadata, back.m_nss_metadata);
  EXPECT_EQ(info.m_code, back.m_code);
  EXPECT_EQ(info.m_viruses, back.m_viruses);
  EXPECT_TRUE(back.m_daemon_report.empty());
  EXPECT_EQ(info.m_size, back.m_size);
  EXPECT_EQ(info.m_put_time, back.m_put_time);
  EXPECT_EQ(info.m_mode, back.m_mode);
}

TEST(QuarantineRecord, DamagedRecordsFail) {
  const std::string golden = ReadWholeFile(kGoldenPath);
  // The golden record with its first occurrence of `from` replaced by `to`.
  auto damaged = [&golden](const std::string& from, const std::string& to) {
    std::string text = golden;
    const size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string text;
  } const cases[] = {
      {"empty", ""},
      {"cut inside the path", golden.substr(0, 20)},
      {"cut inside the virus list", golden.substr(0, golden.find("Two"))},
      {"path longer than the input", damaged("29 /", "999 /")},
      {"path length of 2^64-1", damaged("29 /", "18446744073709551615 /")},
      {"path length beyond 64 bits", damaged("29 /", "99999999999999999999999 /")},
      {"negative path length", damaged("29 /", "-1 /")},
      {"list of 2^32 viruses", damaged(" 2 0 15 ", " 4294967296 0 15 ")},
      {"list of 2^64-1 report lines", damaged(" 1 0 8 ", " 18446744073709551615 0 8 ")},
      {"code not a number", damaged(" 160 ", " 0xa0 ")},
      {"tracked record", damaged("0 0 29", "1 0 29")},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(Load(c.text), boost::archive::archive_exception) << c.what;
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
