// Local-time conversions under a fork-safe lock (see qx_local_time.h).
#include "base/qx_local_time.h"

#include <mutex>

#include "base/qx_fork.h"

namespace quvex {
namespace base {

namespace {

struct ConversionTag {};
std::mutex& ConversionLock() { return ForkHeldMutex<ConversionTag>(); }

// Made while the process starts.
[[maybe_unused]] std::mutex& g_conversion_lock_made = ConversionLock();

}  // namespace

void RegisterLocalTimeForkHandlers() { ConversionLock(); }

bool LocalTime(time_t when, struct tm* parts) {
  std::lock_guard<std::mutex> guard(ConversionLock());
  return localtime_r(&when, parts) != nullptr;
}

std::string CtimeText(time_t when) {
  struct tm parts;
  char text[64];
  if (!LocalTime(when, &parts) || asctime_r(&parts, text) == nullptr) return std::string();
  return text;
}

}  // namespace base
}  // namespace quvex
