// The per-thread context stacks behind QxNDC.
//
// Each thread's stack is reached through a plain thread_local pointer (no
// destructor of its own, so reading it late in a thread's exit is harmless);
// a thread_local reaper, made together with the stack, frees it and clears
// the pointer when the thread ends.
#include "base/qx_ndc.h"

#include <vector>

namespace quvex {
namespace base {

namespace {

typedef std::vector<std::string> ContextStack;

thread_local ContextStack* t_stack = nullptr;

struct StackReaper {
  ~StackReaper() {
    delete t_stack;
    t_stack = nullptr;
  }
};

ContextStack& OwnStack() {
  if (t_stack == nullptr) {
    static thread_local StackReaper reaper;
    (void)reaper;
    t_stack = new ContextStack;
  }
  return *t_stack;
}

}  // namespace

QxNDC::QxNDC(const std::string& text) { OwnStack().push_back(text); }

QxNDC::~QxNDC() {
  if (t_stack != nullptr && !t_stack->empty()) t_stack->pop_back();
}

bool QxNDC::IsEmpty() { return t_stack == nullptr || t_stack->empty(); }

int QxNDC::Depth() {
  return t_stack == nullptr ? 0 : static_cast<int>(t_stack->size());
}

std::string QxNDC::Top() {
  return IsEmpty() ? std::string() : t_stack->back();
}

}  // namespace base
}  // namespace quvex
