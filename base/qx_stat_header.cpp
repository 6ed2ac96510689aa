// The header of one statistics block.
#include "base/qx_stat_header.h"

#include <string>

namespace quvex {
namespace base {

namespace {

std::string CtimeText(time_t when) {
  char buf[64];
  const char* text = ctime_r(&when, buf);
  return text ? std::string(text) : std::string("\n");
}

}  // namespace

int PrintStatisticsHeader(std::ostream& out, time_t start) {
  const time_t now = time(nullptr);
  const int seconds = static_cast<int>(difftime(now, start));
  out << std::string(70, '=') << '\n'
      << "start:  " << CtimeText(start) << "curr:   " << CtimeText(now)
      << "period: " << seconds / 86400 << "d " << (seconds / 3600) % 24 << "h "
      << (seconds % 3600) / 60 << "m " << seconds % 60 << "s\n\n";
  return seconds;
}

}  // namespace base
}  // namespace quvex
