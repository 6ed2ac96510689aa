// QxNDC: the per-thread nested diagnostic context of the log.
//
// Each thread has its own stack of strings. A QxNDC object pushes its text on
// the calling thread's stack for as long as it lives; while the stack is not
// empty, every log line that thread writes carries the top string between the
// level label and the message (see qx_log.h). A thread's stack is created by
// its first QxNDC and freed when the thread ends.
//
// Thread-safety: every operation touches only the calling thread's stack; a
// QxNDC must be destroyed on the thread that created it.
#ifndef QUVEX_BASE_QX_NDC_H_
#define QUVEX_BASE_QX_NDC_H_

#include <string>

namespace quvex {
namespace base {

class QxNDC {
 public:
  // Creates the thread's stack when it has none, then pushes a copy of text.
  explicit QxNDC(const std::string& text);
  // Pops the top string; does nothing when the thread's stack is absent or
  // empty (only possible when objects are destroyed out of order).
  ~QxNDC();

  QxNDC(const QxNDC&) = delete;
  QxNDC& operator=(const QxNDC&) = delete;

  // True when the thread has no stack or its stack holds no string.
  static bool IsEmpty();
  // Number of strings on the thread's stack, 0 when it has none.
  static int Depth();
  // The top string of the thread's stack; empty when IsEmpty().
  static std::string Top();
};

}  // namespace base
}  // namespace quvex

#endif  // QUVEX_BASE_QX_NDC_H_
