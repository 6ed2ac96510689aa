// The NSS file attributes that the system reads and changes, and their XML
// element names.
//
// Thread-safety: pure functions.
#ifndef QUVEX_NSS_POLICY_NSS_ATTRIBUTE_NAME_H_
#define QUVEX_NSS_POLICY_NSS_ATTRIBUTE_NAME_H_

namespace quvex {
namespace nss {

enum NssAttribute : int {
  kReadOnly = 0,
  kDeleteInhibit = 1,
  kCopyInhibit = 2,
};

// "readOnly", "deleteInhibit", "copyInhibit"; any other number throws
// std::invalid_argument "AttributeName: unknown attribute!".
const char* AttributeName(NssAttribute attribute);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_NSS_ATTRIBUTE_NAME_H_
