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

// With a limit of 255 the cut falls after 243 bytes; a character that
// straddles it goes whole.
TEST(QuarantineName, CutsAtACharacterBoundary) {
  struct Case {
    std::string name;
    size_t kept;
  } const cases[] = {
      {std::string(242, 'a') + "\xC3\xA9" + "b", 242},             // e acute split 1+1
      {std::string(241, 'a') + "\xE2\x82\xAC" + "b", 241},         // euro sign split 2+1
      {std::string(242, 'a') + "\xE2\x82\xAC" + "b", 242},         // split 1+2
      {std::string(240, 'a') + "\xF0\x9F\x98\x80" + "b", 240},     // four bytes split 3+1
      {std::string(241, 'a') + "\xC3\xA9\xC3\xA9", 243},          // the cut falls between two
      {std::string(240, 'a') + "\xE2\x82\xAC\xE2\x82\xAC", 243},
      // Not UTF-8 where the cut falls: nothing to keep whole.
      {std::string(240, 'a') + std::string(6, '\x80'), 243},
      {std::string(250, '\x80'), 243},
      {std::string(242, 'a') + "\xFF\x80\x80", 243},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name.substr(0, c.kept), QuarantineNamePrefix(c.name, 255))
        << "kept " << c.kept << " of " << c.name.size();
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
