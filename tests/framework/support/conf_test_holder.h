// ConfTestHolder: a program's configuration holder for the framework's tests:
// the General and Logging keys of ConfHolderShared plus two keys of its own,
// "Test/Number" (integer) and "Test/Names" (list), with a count of the
// validations it has run and a switch that refuses the registration.
//
// ConfLogGuard: keeps the settings of the main and "ipc" logs while it lives
// and puts them back (syslog output included), since a validation
// reconfigures the process's logs.
//
// Thread-safety: as the holders; used by one test thread.
#ifndef QUVEX_TESTS_FRAMEWORK_SUPPORT_CONF_TEST_HOLDER_H_
#define QUVEX_TESTS_FRAMEWORK_SUPPORT_CONF_TEST_HOLDER_H_

#include <cstdint>
#include <string>

#include "framework/conf_holder_shared.h"

namespace quvex {
namespace test_support {

class ConfTestHolder : public ConfHolderShared {
 public:
  bool RegisterOptions(IfConfParserPtr parser) override;
  bool Validate(IfConfLoader* loader) override;

  int32_t m_number = 0;
  ConfStringList m_names;
  int m_validations = 0;
  bool m_refuse_registration = false;
};

class ConfLogGuard {
 public:
  ConfLogGuard();
  ~ConfLogGuard();
  ConfLogGuard(const ConfLogGuard&) = delete;
  ConfLogGuard& operator=(const ConfLogGuard&) = delete;

 private:
  struct Saved {
    std::string name;
    int level;
    int facility;
    bool console;
  };
  Saved m_main;
  Saved m_ipc;
};

// The text of an agent configuration file that sets every General and
// Logging key so that validation passes in a test: the base directory is
// `base_dir`, the log goes to `log_file` ("syslog" for syslog) at DEBUG.
// `extra` lines ("Section/Key=value\n"...) follow.
std::string ConfTestAgentFile(const std::string& base_dir,
                              const std::string& log_file,
                              const std::string& extra);

}  // namespace test_support
}  // namespace quvex

#endif  // QUVEX_TESTS_FRAMEWORK_SUPPORT_CONF_TEST_HOLDER_H_
