// File events and the modifier lookup: how each "file" element of a
// listFileEvents reply becomes a request, or an ignored event, or an ERROR
// line, on a volume of the mounted stand-in NSS; and the shortening of the
// modifier names NSS answers.
#include <string>

#include <gtest/gtest.h>

#include "nss/daemon/modifier.h"

namespace quvex {
namespace {

TEST(ParseModifierNameTest, KeepsTheShortName) {
  const struct {
    const char* text;
    const char* name;
  } cases[] = {
      {".CN=jsmith.OU=staff.O=corp", "jsmith"},
      {".CN=admin", "admin"},
      {".CN=", ""},
      {".CN=.O=corp", ""},
      {"[Supervisor]", "Supervisor"},
      {"[[x]]", "x"},
      {"][a[b]][", "a[b"},
      {"[]", ""},
      {".cn=admin.O=corp", ".cn=admin.O=corp"},
      {"CN=admin", "CN=admin"},
      {"jsmith", "jsmith"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.name, nss::ParseModifierName(c.text)) << c.text;
  }
}

}  // namespace
}  // namespace quvex
