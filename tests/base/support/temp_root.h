// Where the tests and the benchmarks make their scratch files: $TMPDIR, or
// /tmp when it is unset or empty, so that a CI runner or a server that points
// TMPDIR at a directory of its own finds everything there (and every test
// removes what it made).
//
// Header-only so that the benchmarks, which compile no test support sources,
// can use it too.
#ifndef QUVEX_TESTS_BASE_SUPPORT_TEMP_ROOT_H_
#define QUVEX_TESTS_BASE_SUPPORT_TEMP_ROOT_H_

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quvex {
namespace test_support {

inline std::string TempRoot() {
  const char* dir = ::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A fresh directory TempRoot()/<prefix>XXXXXX (mkdtemp); the caller removes
// it. Throws std::runtime_error naming the pattern when it cannot be made.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = TempRoot() + "/" + prefix + "XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  return pattern;
}

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_BASE_SUPPORT_TEMP_ROOT_H_
