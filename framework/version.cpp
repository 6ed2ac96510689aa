// The program's version text.
#include "framework/version.h"

namespace quvex {

std::string GetVersion() { return kVersion; }

}  // namespace quvex
