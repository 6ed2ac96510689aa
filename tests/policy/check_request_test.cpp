// Check requests: the constructor's path check and the collectors' size filter.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <boost/numeric/conversion/cast.hpp>
#include <gtest/gtest.h>

#include "nss/policy/check_request.h"

namespace quvex {
namespace nss {
namespace {

// The three-argument constructor leaves m_quarantine_path empty, and the name keeps its inner
// blank, so the filename is stored exactly as given.
TEST(CheckRequest, KeepsItsValuesWithAnEmptyQuarantinePath) {
  request_t request(new CheckRequest("/media/nss/VOL1/a b.txt", 42, "admin"),
                    CheckRequest::deleter());
  EXPECT_EQ("/media/nss/VOL1/a b.txt", request->m_filename);
  EXPECT_EQ(42u, request->m_size);
  EXPECT_EQ("admin", request->m_modifier);
  EXPECT_EQ("", request->m_quarantine_path);
}

// Only a leading '/' makes a name acceptable: the empty name, a relative one and one whose slash
// follows a blank are each refused with invalid_argument quoting the value.
TEST(CheckRequest, RefusesAFilenameThatIsNotAbsolute) {
  struct Case {
    const char* filename;
    const char* message;
  } const cases[] = {
      {"", "CheckRequest: wrong filename ''"},
      {"VOL1/a.txt", "CheckRequest: wrong filename 'VOL1/a.txt'"},
      {" /a", "CheckRequest: wrong filename ' /a'"},
  };
  for (const Case& c : cases) {
    try {
      CheckRequest request(c.filename, 1, "");
      // ADD_FAILURE rather than FAIL, so the remaining cases still run after one is wrongly
      // accepted.
      ADD_FAILURE() << "accepted '" << c.filename << "'";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(c.message), error.what());
    }
  }
}

// The rows fix the rule: size 0 is skipped under any limit, limit 0 skips nothing else, a size
// equal to the limit is scanned while one byte more is skipped, and a negative limit skips even a
// one-byte file.
TEST(CheckRequest, SkipsBySize) {
  const uint64_t k5GB = 5ull << 30;
  // One past the int64_t maximum, i.e. 2^63: with limit 0 it is not skipped, while a positive
  // limit makes the comparison throw, as the next test shows.
  const uint64_t kAboveSigned =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  struct Case {
    uint64_t size;
    int64_t limit;
    bool skipped;
  } const cases[] = {
      {0, 0, true},             // empty files are never scanned
      {0, 1000, true},
      {k5GB, 0, false},         // 0 sets no limit
      {kAboveSigned, 0, false},
      {999, 1000, false},
      {1000, 1000, false},      // exactly as large as the limit is scanned
      {1001, 1000, true},
      {1, -1, true},            // a negative limit lets nothing through
  };
  for (const Case& c : cases) {
    CheckRequest request("/f", c.size, "");
    EXPECT_EQ(c.skipped, request.IsSkippedBySize(c.limit))
        << "size " << c.size << " limit " << c.limit;
  }
}

// With a positive limit the size is first converted into the signed range, so 2^63 raises boost's
// positive_overflow instead of giving a skip answer.
TEST(CheckRequest, SizeAboveTheSignedRangeCannotBeCompared) {
  CheckRequest request(
      "/f", static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1, "");
  try {
    request.IsSkippedBySize(1000);
    FAIL() << "compared";
  } catch (const boost::numeric::positive_overflow& error) {
    EXPECT_STREQ("bad numeric conversion: positive overflow", error.what());
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
