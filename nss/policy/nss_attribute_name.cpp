/*
 * Maps each NSS attribute to its XML element name; any value outside the three enumerators throws.
 */
#include "nss/policy/nss_attribute_name.h"

#include <stdexcept>

namespace quvex {
namespace nss {

const char* AttributeName(NssAttribute attribute) {
  switch (attribute) {
    case kReadOnly: return "readOnly";
    case kDeleteInhibit: return "deleteInhibit";
    case kCopyInhibit: return "copyInhibit";
  }
  throw std::invalid_argument("AttributeName: unknown attribute!");
}

}  // namespace nss
}  // namespace quvex
