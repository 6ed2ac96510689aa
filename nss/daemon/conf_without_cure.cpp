// ConfWithoutCure: the configuration's scan settings without cure.
#include "nss/daemon/conf_without_cure.h"

#include <cassert>

#include "nss/policy/conf_holder.h"

namespace quvex {
namespace nss {

// Holds the configuration without owning it; every answer except cure is read from it at call
// time, so a reload between scans shows through.
ConfWithoutCure::ConfWithoutCure(const ConfHolder* conf) : m_conf(conf) {
  assert(m_conf && "m_conf");
}

bool ConfWithoutCure::UseRequestBit26() const { return m_conf->UseRequestBit26(); }

bool ConfWithoutCure::IsHeuristicAnalysis() const { return m_conf->IsHeuristicAnalysis(); }

// Fixed at false whatever the configuration says, so a first scan never asks for cure.
bool ConfWithoutCure::IsCureAllowed() const { return false; }

int64_t ConfWithoutCure::GetReportMaxSize() const { return m_conf->GetReportMaxSize(); }

}  // namespace nss
}  // namespace quvex
