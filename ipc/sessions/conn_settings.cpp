// Validation of the pool settings.
#include "ipc/sessions/conn_settings.h"

#include <cstdint>
#include <string>

#include "base/qx_exception.h"

namespace quvex {
namespace ipc {

namespace {
// Place name reported in every error that Check throws.
const char kCheckPlace[] = "ConnSettings::Check";
constexpr uint32_t kMaxConnections = 65535;
}  // namespace

ConnSettings::ConnSettings(int min_value, int max_value, int timeout_value,
                           bool stat_value)
    : min(min_value), max(max_value), timeout(timeout_value),
      stat(stat_value) {
  Check();
}

void ConnSettings::Check() const {
  // Casting to unsigned lets the bound tests also catch negative values: max = -1 becomes
  // 4294967295 and fails the first check.
  const uint32_t umin = static_cast<uint32_t>(min);
  const uint32_t umax = static_cast<uint32_t>(max);
  if (umax > kMaxConnections) {
    throw base::QxParameterError(kCheckPlace, "max number of connections",
                                 std::to_string(max) + "(too much)");
  }
  // A zero maximum means no bound, so any minimum passes with it; min 5 with max 3 throws with the
  // value "5>3".
  if (umax != 0 && umax < umin) {
    throw base::QxParameterError(kCheckPlace, "min is greater than max",
                                 std::to_string(min) + ">" +
                                     std::to_string(max));
  }
}

}  // namespace ipc
}  // namespace quvex
