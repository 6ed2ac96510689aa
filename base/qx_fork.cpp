// The fork generation counter and process claims (see qx_fork.h).
#include "base/qx_fork.h"

#include <pthread.h>

namespace quvex {
namespace base {

namespace {

std::atomic<uint64_t> g_generation{0};

// Runs in the child only, while it has a single thread.
void CountFork() { g_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint64_t ForkGeneration() {
  static const bool installed = pthread_atfork(nullptr, nullptr, &CountFork) == 0;
  (void)installed;
  return g_generation.load(std::memory_order_relaxed);
}

void ProcessClaim::Claim() { m_owner.store(ForkGeneration() + 1, std::memory_order_release); }

void ProcessClaim::Drop() { m_owner.store(0, std::memory_order_release); }

bool ProcessClaim::IsInherited() const {
  const uint64_t owner = m_owner.load(std::memory_order_acquire);
  return owner != 0 && owner != ForkGeneration() + 1;
}

}  // namespace base
}  // namespace quvex
