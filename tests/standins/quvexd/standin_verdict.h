// How the stand-in scanner decides its reply.
//
// The verdict comes from the scanned contents (the bytes sent, or the file read
// from the path for a name-only request):
//  - the first scripted rule whose marker occurs in the contents decides (a
//    marker "*" matches everything);
//  - otherwise the EICAR anti-virus test string makes a known virus, cured by
//    removing the string when the request asks for cure and carried the contents;
//  - otherwise the object is clean (0x100000).
// Only the parts the request's flags ask for are sent.
//
// Rule syntax (one rule per script line or --rule option; '#' starts a comment
// line): a marker, then blank-separated key=value items. Markers and values take
// the escapes \\ \s (blank) \t \r \n \0 \xNN.
//   code=N          result code (decimal or 0x hex); default 0x100000
//   virus=S         a virus name (repeatable)
//   short=S         a short-virus entry as sent, e.g. Name,K (repeatable)
//   report=S        a report line (repeatable)
//   ext=C:N         an extended code pair (repeatable)
//   cured=S         the cured body (default: the contents without the marker)
//   virus_count=N, short_count=N, report_count=N, ext_count=N, cured_length=N
//                   announce N instead of the real count or length (malformed
//                   replies); only the real entries follow
//   raw=S           send exactly these bytes as the whole reply
//   delay_ms=N      wait N ms before replying
//   cpu_us=N        spend N µs of the serving thread's CPU time on the scanned
//                   contents before replying, as a scanning engine would
//                   (e.g. '* cpu_us=400': every scan costs 400 µs, clean)
//   close_after=N   write only the first N bytes of the reply, then close
//   close=1         close the connection after the reply
//   delete=1        remove the scanned file (name-only requests), as a daemon
//                   that deleted an infected file does
//
// Thread-safety: rules are parsed before the server starts and only read.
#ifndef QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_VERDICT_H_
#define QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_VERDICT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "standin_wire.h"

namespace standin {

extern const char kEicarTestString[];

struct Rule {
  std::string marker;  // empty: matches everything
  std::optional<int32_t> code;
  std::vector<std::string> viruses;
  std::vector<std::string> shorts;
  std::vector<std::string> reports;
  std::vector<std::pair<int32_t, int32_t>> extCodes;
  std::optional<std::string> cured;
  std::optional<int32_t> virusCount;
  std::optional<int32_t> shortCount;
  std::optional<int32_t> reportCount;
  std::optional<int32_t> extCount;
  std::optional<int32_t> curedLength;
  std::optional<std::string> raw;
  int delayMs = 0;
  int cpuUs = 0;
  std::optional<std::size_t> closeAfter;
  bool closeAtEnd = false;
  bool deleteFile = false;
};

struct Reply {
  std::string bytes;
  int delayMs = 0;
  std::optional<std::size_t> closeAfter;
  bool closeAtEnd = false;
};

// Throws std::invalid_argument naming the bad item.
Rule ParseRule(const std::string& line);
std::string Unescape(const std::string& text);

// Spends a matching rule's cpu_us on the calling thread before it returns.
Reply DecideReply(const ScanRequest& request, const std::vector<Rule>& rules);

}  // namespace standin

#endif  // QUVEX_TESTS_STANDINS_QUVEXD_STANDIN_VERDICT_H_
