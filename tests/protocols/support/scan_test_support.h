// Shared pieces of the scan protocol tests: a configurable ScanConf, encoders of
// the expected request bytes, the stand-in's scripted rules, and files.
#ifndef QUVEX_TESTS_PROTOCOLS_SUPPORT_SCAN_TEST_SUPPORT_H_
#define QUVEX_TESTS_PROTOCOLS_SUPPORT_SCAN_TEST_SUPPORT_H_

#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "ipc/protocols/scan_conf.h"

namespace quvex {
namespace test_support {

class TestScanConf : public ipc::ScanConf {
 public:
  bool UseRequestBit26() const override { return bit26; }
  bool IsHeuristicAnalysis() const override { return heuristic; }
  bool IsCureAllowed() const override { return cure; }
  int64_t GetReportMaxSize() const override { return reportLimit; }
  ipc::ScanType GetScanType() const override { return type; }

  bool bit26 = false;
  bool heuristic = true;
  bool cure = false;
  int64_t reportLimit = 0;
  ipc::ScanType type = ipc::Auto;
};

// Both callers of the system scan with these options.
constexpr int kSystemScanOptions = 30;

// Sets (or, with a null value, removes) an environment variable for the life
// of the object. Tests of one program run one at a time, so no other thread
// reads the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* old = ::getenv(name);
    m_had = old != nullptr;
    if (m_had) m_old = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (m_had) {
      ::setenv(m_name, m_old.c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* m_name;
  bool m_had = false;
  std::string m_old;
};

inline std::string BigEndian32(uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

inline std::string LengthPrefixed(const std::string& bytes) {
  return BigEndian32(static_cast<uint32_t>(bytes.size())) + bytes;
}

inline void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_PROTOCOLS_SUPPORT_SCAN_TEST_SUPPORT_H_
