// PeriodicalCallInterface: a daemon's periodic task (the statistics export).
//
// The run function calls it once with true at start-up, after the start
// report, and logs a false result; the signal loop calls it with false on
// every SIGALRM and ignores the result.
//
// Thread-safety: called on the main thread only.
#ifndef QUVEX_FRAMEWORK_PERIODICAL_CALL_H_
#define QUVEX_FRAMEWORK_PERIODICAL_CALL_H_

#include <boost/shared_ptr.hpp>

namespace quvex {

class PeriodicalCallInterface {
 public:
  virtual ~PeriodicalCallInterface() = default;
  virtual bool PeriodicalCall(bool first) = 0;
};

typedef boost::shared_ptr<PeriodicalCallInterface> PeriodicalCallPtr;

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_PERIODICAL_CALL_H_
