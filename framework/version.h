// The program's version text, shown by the version option, the start banner
// and the notification template macro VERSION.
#ifndef QUVEX_FRAMEWORK_VERSION_H_
#define QUVEX_FRAMEWORK_VERSION_H_

#include <string>

namespace quvex {

constexpr const char kVersion[] = "6.0.2.2";

// kVersion as a string.
std::string GetVersion();

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_VERSION_H_
