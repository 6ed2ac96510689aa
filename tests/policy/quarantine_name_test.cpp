// Quarantine file names: the shortening of long original names so that both
// the data file and its info file fit the directory's name limit.
#include <string>

#include <gtest/gtest.h>

#include "nss/policy/quarantine_name.h"

namespace quvex {
namespace nss {
namespace {

TEST(QuarantineName, InfoPathAppendsTheSuffix) {
  EXPECT_EQ("-info", QuarantineInfoSuffix());
  EXPECT_EQ(&QuarantineInfoSuffix(), &QuarantineInfoSuffix());
  EXPECT_EQ("/q/a.txtAbC123-info", QuarantineInfoPath("/q/a.txtAbC123"));
}

TEST(QuarantineName, ShortensSoThatTheInfoFileFits) {
  struct Case {
    size_t length;
    int limit;
    size_t kept;
  } const cases[] = {
      {1, 255, 1},
      {243, 255, 243},  // 243 + 6 + 5 = 254, below 255
      {244, 255, 243},
      {248, 255, 243},
      {255, 255, 243},
      {244, 256, 244},  // the limit used when the directory tells none
      {245, 256, 244},
      {249, 256, 244},
      {250, 256, 244},
      {20, 14, 2},
      {20, 12, 0},      // no room for the name at all
      {20, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string name(c.length, 'n');
    const std::string prefix = QuarantineNamePrefix(name, c.limit);
    EXPECT_EQ(name.substr(0, c.kept), prefix)
        << "length " << c.length << " limit " << c.limit;
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
