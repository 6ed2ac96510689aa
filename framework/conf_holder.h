// The interfaces of a program's configuration holder.
//
// InterfaceConfHolder is what the configuration loader drives: at every load
// a fresh parser is handed to RegisterOptions, the delivered values are
// written into the registered fields, and Validate applies them.
// FrameworkParamsHolder is what the signal loop reads of the configuration.
//
// Thread-safety: holders are written by the loading thread only, while no
// other thread reads them (see the loader).
#ifndef QUVEX_FRAMEWORK_CONF_HOLDER_H_
#define QUVEX_FRAMEWORK_CONF_HOLDER_H_

#include "framework/conf_parser.h"

namespace quvex {

class IfConfLoader;

class InterfaceConfHolder {
 public:
  virtual ~InterfaceConfHolder();
  // Registers every key with the parser; false refuses the load.
  virtual bool RegisterOptions(IfConfParserPtr parser) = 0;
  // Applies the values after a load; false fails the load. `loader` is the
  // loader that performed it.
  virtual bool Validate(IfConfLoader* loader) = 0;
};

class FrameworkParamsHolder {
 public:
  virtual ~FrameworkParamsHolder();
  // Seconds between periodic alarms; negative: no alarm.
  virtual int GetPeriod() const;
  // Seconds allowed for suspending the connections at a restart; negative:
  // the framework's own default.
  virtual int GetMaxTimeoutForThreadActivity() const;
};

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_CONF_HOLDER_H_
