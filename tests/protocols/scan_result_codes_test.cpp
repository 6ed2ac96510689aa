// The result-code tables: counters, treatment flags and kind letters.
#include "ipc/protocols/scan_result_codes.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocols/support/connections.h"

namespace quvex {
namespace ipc {
namespace {

using mobex::kSS_End;
using test_support::HasLine;
using test_support::LinesContaining;
using test_support::SyslogCapture;

// One row per result bit: its counter (kSS_End for a miss) and its treatment
// flag (0 when the bit has no name).
struct BitRow {
  // Each row's bit is a single power of two, so the 32 rows cover every bit of the code once, as
  // the size check in the first test requires.
  uint32_t bit;
  int counter;
  int treatment;
  // Set only where QxStatInfo must log a miss. The 0x100000 row also yields kSS_End but is marked
  // false because no line is logged for it.
  bool miss;
};

// Neither lookup is one-to-one. Bits 0x4, 0x10, 0x8000, 0x200000 and 0x20000000 all give counter
// 9, and bits 0x2000, 0x4000 and 0x40000 all give treatment 0x4000000.
const std::vector<BitRow> kBits = {
    {0x1, 10, 0x20, false},          {0x2, 11, 0x40, false},
    {0x4, 9, 0x10000, false},        {0x8, 7, 0x2000, false},
    {0x10, 9, 0, false},             {0x20, 1, 0, false},
    {0x40, 3, 0, false},             {0x80, 2, 0, false},
    {0x100, 4, 0x8, false},          {0x200, 7, 0, false},
    {0x400, 7, 0, false},            {0x800, 7, 0, false},
    {0x1000, 7, 0, false},           {0x2000, 8, 0x4000000, false},
    {0x4000, 8, 0x4000000, false},   {0x8000, 9, 0, false},
    {0x10000, kSS_End, 0, true},     {0x20000, kSS_End, 0, true},
    {0x40000, 8, 0x4000000, false},  {0x80000, 5, 0x8, false},
    {0x100000, kSS_End, 0, false},   {0x200000, 9, 0, false},
    {0x400000, 12, 0, false},        {0x800000, 13, 0, false},
    {0x1000000, 14, 0, false},       {0x2000000, 15, 0, false},
    {0x4000000, 16, 0, false},       {0x8000000, kSS_End, 0, true},
    {0x10000000, 7, 0x100, false},   {0x20000000, 9, 0x40000, false},
    {0x40000000, kSS_End, 0, true},  {0x80000000u, kSS_End, 0, true},
};

TEST(ScanResultCodes, EveryBitHasItsCounterAndTreatment) {
  ASSERT_EQ(32u, kBits.size());
  for (const BitRow& row : kBits) {
    // A fresh capture for each row means the miss count sees only the line this row's lookup
    // produced.
    SyslogCapture log;
    int code = static_cast<int>(row.bit);
    EXPECT_EQ(row.counter, QxStatInfo(code)) << std::hex << row.bit;
    const std::vector<std::string> misses = LinesContaining(log, "QxStatInfo: can not find daemon code: 0x");
    if (row.miss) {
      char hex[16];
      // %x prints no leading zeros, which matches the logged text: bit 0x10000 gives "10000".
      std::snprintf(hex, sizeof hex, "%x", row.bit);
      ASSERT_EQ(1u, misses.size()) << std::hex << row.bit;
      EXPECT_NE(std::string::npos, misses[0].find(std::string("daemon code: 0x") + hex));
    } else {
      EXPECT_TRUE(misses.empty()) << std::hex << row.bit;
    }
    EXPECT_EQ(row.treatment, status_to_treatment(code)) << std::hex << row.bit;
  }
}

TEST(ScanResultCodes, StatInfoLooksUpWholeValuesNotBits) {
  struct Case {
    int code;
    int counter;
    bool logged;
  };
  // Only exact table values are found. 0x20 alone gives counter 1, but 0x21 and 0x120, which
  // contain that bit, miss and log. Zero and 0x100000 give kSS_End without logging.
  const std::vector<Case> cases = {
      {0, kSS_End, false},     {0x100000, kSS_End, false}, {0x10000, kSS_End, true},
      {0x20, 1, false},        {0x21, kSS_End, true},      {0x120, kSS_End, true},
  };
  for (const Case& c : cases) {
    SyslogCapture log;
    int code = c.code;
    EXPECT_EQ(c.counter, QxStatInfo(code)) << std::hex << c.code;
    EXPECT_EQ(c.logged, HasLine(log, "QxStatInfo: can not find daemon code: 0x")) << std::hex << c.code;
  }
  SyslogCapture log;
  int code = 0x10000;
  QxStatInfo(code);
  // The logged code is checked in full here, for a single miss.
  EXPECT_EQ(1u, LinesContaining(log, "QxStatInfo: can not find daemon code: 0x10000").size());
}

TEST(ScanResultCodes, TreatmentOfCombinedCodes) {
  struct Case {
    int code;
    int treatment;
  };
  // The treatment flags of all set bits are ORed. 0x30000003 holds bits 0x1, 0x2, 0x10000000 and
  // 0x20000000, giving 0x20|0x40|0x100|0x40000 = 0x40160. Bits that share a flag merge, so 0x6000
  // yields a single 0x4000000. -1 sets every bit and yields the OR of all eight flags, 0x4052168.
  const std::vector<Case> cases = {
      {0x180100, 0x8}, {0x6000, 0x4000000}, {0x20, 0}, {0x30000003, 0x40160}, {-1, 0x4052168},
  };
  for (const Case& c : cases) EXPECT_EQ(c.treatment, status_to_treatment(c.code)) << std::hex << c.code;

  SyslogCapture log;
  status_to_treatment(0x20);
  // A bit with no treatment flag adds nothing and logs no flag line, but the summary line is still
  // written.
  EXPECT_FALSE(HasLine(log, "add treatment flag: "));
  EXPECT_TRUE(HasLine(log, "status_to_treatment: 0x20 -> 0x0"));
  // 0x101 sets bits 0x1 and 0x100, which log one flag line each, and the summary shows their OR:
  // 0x20|0x8 = 0x28.
  status_to_treatment(0x101);
  EXPECT_TRUE(HasLine(log, "add treatment flag: QERR_READ_ERR (0x20)"));
  EXPECT_TRUE(HasLine(log, "add treatment flag: QERR_FILE_IS_CURED (0x8)"));
  EXPECT_TRUE(HasLine(log, "status_to_treatment: 0x101 -> 0x28"));
}

TEST(ScanResultCodes, KindLetters) {
  struct Case {
    char letter;
    int stat;
    int kind;
  };
  // Stat codes and kinds follow the same letter order but diverge from 'S' on, where the stat is 3
  // and the kind is 4.
  const std::vector<Case> cases = {
      {'K', 1, 1}, {'M', 2, 2}, {'S', 3, 4}, {'A', 12, 5},
      {'D', 13, 6}, {'J', 14, 7}, {'R', 15, 8}, {'H', 16, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.stat, LetterToStatName(c.letter)) << c.letter;
    EXPECT_EQ(c.kind, LetterToInfectionType(c.letter)) << c.letter;
  }
  // Lookup is case-sensitive: lowercase forms of accepted letters are rejected like any other
  // character, and both functions throw std::invalid_argument.
  for (const char bad : {'k', 's', 'X', ',', '\0'}) {
    const std::string message = std::string("unknown char code in QUVEXD_RETURN_SHORT_VIRUSES: ") + bad;
    try {
      LetterToStatName(bad);
      ADD_FAILURE() << static_cast<int>(bad);
    } catch (const std::invalid_argument& error) {
      // Only the message's prefix is compared, so what() may carry more text after the letter. For
      // '\0' the expected message ends in that NUL byte.
      EXPECT_EQ(message, std::string(error.what(), message.size()));
    }
    try {
      LetterToInfectionType(bad);
      ADD_FAILURE() << static_cast<int>(bad);
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(message, std::string(error.what(), message.size()));
    }
  }
}

}  // namespace
}  // namespace ipc
}  // namespace quvex
