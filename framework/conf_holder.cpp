// The holder interfaces' defaults.
#include "framework/conf_holder.h"

namespace quvex {

InterfaceConfHolder::~InterfaceConfHolder() = default;
FrameworkParamsHolder::~FrameworkParamsHolder() = default;

// Both getters return -1, which the header reads as no periodic alarm and the framework's default
// timeout, unless a subclass overrides them.
int FrameworkParamsHolder::GetPeriod() const { return -1; }
int FrameworkParamsHolder::GetMaxTimeoutForThreadActivity() const {
  return -1;
}

}  // namespace quvex
