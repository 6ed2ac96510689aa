// Verdicts and replies of the stand-in scanner.
#include "standin_verdict.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "standin_cpu.h"

namespace standin {

const char kEicarTestString[] =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

namespace {

// The result codes this file writes itself; a scripted rule can send any other value through
// code=, and EncodeReply tests only kCured and kDeleted to decide whether a cured body follows.
constexpr int32_t kClean = 0x100000;
constexpr int32_t kReadError = 0x1;
constexpr int32_t kKnownVirus = 0x20;
constexpr int32_t kCured = 0x100;
constexpr int32_t kDeleted = 0x80000;
// Cap on a file read for a name-only request, the same size as kMaxContentsLength, the largest
// contents a request may carry.
constexpr std::size_t kMaxFileRead = 256 * 1024 * 1024;
const char kEicarName[] = "EICAR-Test-File";

// Accepts digits in either case and returns -1 for any other character, which Unescape turns into
// an error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Base 0 lets "42", "0x2A" and "052" all give 42, and a shorter `used` rejects trailing text such
// as "42ms"; std::stoll's invalid_argument and out_of_range are both logic_errors, rethrown here
// with the key named.
int32_t ParseNumber(const std::string& key, const std::string& text) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used, 0);
    if (used != text.size()) throw std::invalid_argument(text);
    return static_cast<int32_t>(value);
  } catch (const std::logic_error&) {
    throw std::invalid_argument("bad number in " + key + "=" + text);
  }
}

// The contents to judge: the bytes sent, or the file read by its name.
bool ScannedContents(const ScanRequest& request, std::string& contents) {
  // Contents that came with the request are judged as they are; otherwise the name is opened as a
  // path, and a file that cannot be opened makes DecideReply answer with kReadError.
  if (request.contentsSent) {
    contents = request.contents;
    return true;
  }
  std::ifstream file(request.name, std::ios::binary);
  if (!file) return false;
  // In large blocks: a file of tens of MiB, copied a character at a time out
  // of the stream's few-KiB buffer, takes one FUSE round trip per buffer and,
  // on a loaded machine, outlasts the daemon's scan timeout. The block is the
  // thread's own, so a small file costs no more than its bytes.
  thread_local std::vector<char> block(1024 * 1024);
  contents.clear();
  // A whole block is appended on each pass, so the contents can pass kMaxFileRead by up to one
  // block before the loop stops and the check below rejects them.
  while (file && contents.size() <= kMaxFileRead) {
    file.read(block.data(), static_cast<std::streamsize>(block.size()));
    contents.append(block.data(), static_cast<std::size_t>(file.gcount()));
  }
  if (contents.size() > kMaxFileRead) return false;
  // End of file sets eof and fail but not bad, so a complete read returns true; only a real read
  // error makes the contents unusable.
  return !file.bad();
}

// An empty marker returns early, because find of an empty string matches at every position and
// erasing nothing would loop forever. Each search restarts at the erase point, so "aabb" without
// "ab" leaves "ab": the second "ab" starts before that point.
std::string WithoutMarker(std::string contents, const std::string& marker) {
  if (marker.empty()) return contents;
  for (std::size_t at = contents.find(marker); at != std::string::npos;
       at = contents.find(marker, at)) {
    contents.erase(at, marker.size());
  }
  return contents;
}

// The announced count (virus_count= and the like) replaces the real size, but only the real
// entries follow, each as a length-prefixed string; virus_count=3 with one virus= item announces 3
// and sends one name.
void AppendList(std::string& out, const std::vector<std::string>& items,
                const std::optional<int32_t>& announced) {
  AppendInt32(out, announced ? *announced : static_cast<int32_t>(items.size()));
  for (const std::string& item : items) AppendString(out, item);
}

// The parts always come in this order: code, viruses, short viruses, report, ext codes, cured
// body, each only when the request's flags ask for it. A request with flags 0 gets exactly four
// bytes.
std::string EncodeReply(const ScanRequest& request, const Rule& verdict, int32_t code,
                        const std::string& cured) {
  std::string out;
  AppendInt32(out, code);
  if (request.flags & kReqViruses) AppendList(out, verdict.viruses, verdict.virusCount);
  if (request.flags & kReqShortViruses) AppendList(out, verdict.shorts, verdict.shortCount);
  if (request.flags & kReqReport) AppendList(out, verdict.reports, verdict.reportCount);
  // Ext codes are not strings: the count, then each pair as two bare int32 words.
  if (request.flags & kReqExtCodes) {
    AppendInt32(out, verdict.extCount ? *verdict.extCount
                                      : static_cast<int32_t>(verdict.extCodes.size()));
    for (const auto& pair : verdict.extCodes) {
      AppendInt32(out, pair.first);
      AppendInt32(out, pair.second);
    }
  }
  // A name-only request never gets a cured body, whatever the code says.
  if ((code & (kCured | kDeleted)) && request.contentsSent) {
    AppendInt32(out, verdict.curedLength ? *verdict.curedLength
                                         : static_cast<int32_t>(cured.size()));
    out += cured;
  }
  return out;
}

// The built-in verdict is built as a Rule so that it goes through the same EncodeReply as a
// scripted one. An unnamed object is reported as "-data-", and cure adds kCured both to the code
// and as a second ext pair.
Rule EicarVerdict(const ScanRequest& request, bool cure) {
  Rule verdict;
  verdict.code = cure ? (kKnownVirus | kCured) : kKnownVirus;
  verdict.viruses.push_back(kEicarName);
  verdict.shorts.push_back(std::string(kEicarName) + ",K");
  const std::string object = request.name.empty() ? "-data-" : request.name;
  verdict.reports.push_back(object + ": infected: " + kEicarName);
  verdict.extCodes.emplace_back(kKnownVirus, 1);
  if (cure) verdict.extCodes.emplace_back(kCured, 1);
  return verdict;
}

}  // namespace

// Any other character after a backslash, a trailing backslash, or \x without two hex digits
// throws; "a\sb\x41" becomes "a bA".
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) throw std::invalid_argument("dangling backslash in " + text);
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 's': out += ' '; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '0': out += '\0'; break;
      case 'x': {
        const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) throw std::invalid_argument("bad \\x escape in " + text);
        out += static_cast<char>(high * 16 + low);
        // Steps over both hex digits; the loop's ++i then moves past the second one.
        i += 2;
        break;
      }
      default: throw std::invalid_argument("unknown escape in " + text);
    }
  }
  return out;
}

// Words are split at whitespace, so a blank inside a marker or value must be written \s. An item
// is split at its first '=', so a value may itself contain '='. A repeated single-value key keeps
// the last value, while a repeated list key appends.
Rule ParseRule(const std::string& line) {
  std::istringstream words(line);
  std::string marker;
  if (!(words >> marker)) throw std::invalid_argument("empty rule");
  Rule rule;
  // "*" is compared before unescaping, so a marker that is a literal asterisk has to be written
  // \x2a.
  rule.marker = marker == "*" ? std::string() : Unescape(marker);
  std::string item;
  while (words >> item) {
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos) throw std::invalid_argument("item without '=': " + item);
    const std::string key = item.substr(0, equals);
    const std::string value = Unescape(item.substr(equals + 1));
    if (key == "code") {
      rule.code = ParseNumber(key, value);
    } else if (key == "virus") {
      rule.viruses.push_back(value);
    } else if (key == "short") {
      rule.shorts.push_back(value);
    } else if (key == "report") {
      rule.reports.push_back(value);
    } else if (key == "ext") {
      const std::size_t colon = value.find(':');
      if (colon == std::string::npos) throw std::invalid_argument("ext needs C:N, got " + value);
      rule.extCodes.emplace_back(ParseNumber(key, value.substr(0, colon)),
                                 ParseNumber(key, value.substr(colon + 1)));
    } else if (key == "cured") {
      rule.cured = value;
    } else if (key == "virus_count") {
      rule.virusCount = ParseNumber(key, value);
    } else if (key == "short_count") {
      rule.shortCount = ParseNumber(key, value);
    } else if (key == "report_count") {
      rule.reportCount = ParseNumber(key, value);
    } else if (key == "ext_count") {
      rule.extCount = ParseNumber(key, value);
    } else if (key == "cured_length") {
      rule.curedLength = ParseNumber(key, value);
    } else if (key == "raw") {
      rule.raw = value;
    } else if (key == "delay_ms") {
      rule.delayMs = ParseNumber(key, value);
    } else if (key == "cpu_us") {
      rule.cpuUs = ParseNumber(key, value);
      if (rule.cpuUs < 0) throw std::invalid_argument("cpu_us must not be negative");
    } else if (key == "close_after") {
      const int32_t bytes = ParseNumber(key, value);
      if (bytes < 0) throw std::invalid_argument("close_after must not be negative");
      // Negative values are refused before the cast, because converting them to size_t would wrap
      // to a huge byte count.
      rule.closeAfter = static_cast<std::size_t>(bytes);
    } else if (key == "close") {
      rule.closeAtEnd = ParseNumber(key, value) != 0;
    } else if (key == "delete") {
      rule.deleteFile = ParseNumber(key, value) != 0;
    } else {
      throw std::invalid_argument("unknown key " + key);
    }
  }
  return rule;
}

// Unreadable contents are answered before any rule is tried, so no delay, close or cpu_us applies
// to them. Otherwise the first matching rule wins, so order matters: a leading "*" rule shadows
// every later rule and the EICAR check.
Reply DecideReply(const ScanRequest& request, const std::vector<Rule>& rules) {
  Reply reply;
  std::string contents;
  if (!ScannedContents(request, contents)) {
    Rule unreadable;
    reply.bytes = EncodeReply(request, unreadable, kReadError, std::string());
    return reply;
  }
  for (const Rule& rule : rules) {
    if (!rule.marker.empty() && contents.find(rule.marker) == std::string::npos) continue;
    reply.delayMs = rule.delayMs;
    SpendThreadCpu(rule.cpuUs, contents);
    reply.closeAfter = rule.closeAfter;
    reply.closeAtEnd = rule.closeAtEnd;
    // Only a name-only request names a file on disk; unlink's result is ignored.
    if (rule.deleteFile && !request.contentsSent) ::unlink(request.name.c_str());
    // raw replaces the whole encoded reply, but the delay, close and cpu settings above still
    // apply.
    if (rule.raw) {
      reply.bytes = *rule.raw;
    } else {
      // For a "*" rule the marker is empty, so the default cured body is the contents unchanged.
      const std::string cured = rule.cured ? *rule.cured : WithoutMarker(contents, rule.marker);
      reply.bytes = EncodeReply(request, rule, rule.code ? *rule.code : kClean, cured);
    }
    return reply;
  }
  if (contents.find(kEicarTestString) != std::string::npos) {
    // The same condition as EncodeReply's: cure needs both the flag and contents that were sent,
    // since only then is a cured body returned.
    const bool cure = (request.flags & kReqCure) && request.contentsSent;
    const Rule verdict = EicarVerdict(request, cure);
    reply.bytes = EncodeReply(request, verdict, *verdict.code,
                              WithoutMarker(contents, kEicarTestString));
    return reply;
  }
  // An empty Rule gives a count of 0 for each list the flags ask for.
  reply.bytes = EncodeReply(request, Rule(), kClean, std::string());
  return reply;
}

}  // namespace standin
