// Test hook of qx_beneath: makes every resolution use the component-wise
// walk, so that the fallback is tested on kernels that have openat2.
//
// Thread-safety: the switch is an atomic; flip it only while no resolution
// runs (tests do it in their fixture).
#ifndef QUVEX_BASE_QX_BENEATH_INTERNAL_H_
#define QUVEX_BASE_QX_BENEATH_INTERNAL_H_

namespace quvex {
namespace base {
namespace beneath_internal {

void ForceComponentWalk(bool on);

}  // namespace beneath_internal
}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_BENEATH_INTERNAL_H_
