// The header of one statistics block.
#include "base/qx_stat_header.h"

#include <string>

#include "base/qx_local_time.h"

namespace quvex {
namespace base {

namespace {

// An empty ctime text becomes a lone newline, so the label after it still begins its own line.
std::string CtimeLine(time_t when) {
  const std::string text = CtimeText(when);
  return text.empty() ? std::string("\n") : text;
}

}  // namespace

int PrintStatisticsHeader(std::ostream& out, time_t start) {
  const time_t now = time(nullptr);
  // The result of difftime is truncated to int. For example, 90061 seconds prints as "1d 1h 1m
  // 1s".
  const int seconds = static_cast<int>(difftime(now, start));
  out << std::string(70, '=') << '\n'
      << "start:  " << CtimeLine(start) << "curr:   " << CtimeLine(now)
      << "period: " << seconds / 86400 << "d " << (seconds / 3600) % 24 << "h "
      << (seconds % 3600) / 60 << "m " << seconds % 60 << "s\n\n";
  return seconds;
}

}  // namespace base
}  // namespace quvex
