// The fixed tables behind quvexd's result codes and short-virus letters.
#include "ipc/protocols/scan_result_codes.h"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "base/qx_log.h"

namespace quvex {
namespace ipc {

using mobex::QxInfectionType;
using mobex::QxScanStatName;

namespace {

// Formats the value as unsigned lower-case hexadecimal with no prefix, so a negative code prints
// as its 32-bit pattern (-1 gives "ffffffff"); 16 bytes hold the at most eight digits and the NUL.
std::string Hex(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

using StatInfoTable = std::unordered_map<int, QxScanStatName>;

// Every listed code value with its counter, in the order of the result-bit
// table, code 0 first. Bits 0x10000, 0x20000, 0x8000000, 0x40000000 and
// 0x80000000 have no row.
StatInfoTable InitStatInfoTable() {
  StatInfoTable table;
  const std::pair<int, QxScanStatName> rows[] = {
      {0, mobex::kSS_End},
      {0x1, mobex::kSS_ReadError},
      {0x2, mobex::kSS_WriteError},
      {0x4, mobex::kSS_DaemonError},
      {0x8, mobex::kSS_Skipped},
      {0x10, mobex::kSS_DaemonError},
      {0x20, mobex::kSS_Infected},
      {0x40, mobex::kSS_Suspicious},
      {0x80, mobex::kSS_Modification},
      {0x100, mobex::kSS_Cured},
      {0x200, mobex::kSS_Skipped},
      {0x400, mobex::kSS_Skipped},
      {0x800, mobex::kSS_Skipped},
      {0x1000, mobex::kSS_Skipped},
      {0x2000, mobex::kSS_ArchiveLimit},
      {0x4000, mobex::kSS_ArchiveLimit},
      {0x8000, mobex::kSS_DaemonError},
      {0x40000, mobex::kSS_ArchiveLimit},
      {0x80000, mobex::kSS_Deleted},
      {0x100000, mobex::kSS_End},
      {0x200000, mobex::kSS_DaemonError},
      {0x400000, mobex::kSS_Adware},
      {0x800000, mobex::kSS_Dialers},
      {0x1000000, mobex::kSS_Jokes},
      {0x2000000, mobex::kSS_Riskware},
      {0x4000000, mobex::kSS_Hacktools},
      {0x10000000, mobex::kSS_Skipped},
      {0x20000000, mobex::kSS_DaemonError},
  };
  // emplace keeps the first row of a key, so a row added later with a code already listed would be
  // ignored rather than replace it; the keys are all distinct now.
  for (const auto& row : rows) table.emplace(row.first, row.second);
  return table;
}

// Built on the first call (a function-local static, initialised once even under concurrent calls)
// and returned by reference, so every caller shares one table.
const StatInfoTable& StatInfo() {
  static const StatInfoTable table = InitStatInfoTable();
  return table;
}

// Built during static initialisation, so the table is complete before any
// thread of the program exists; StatInfo() also builds it safely on a call
// made from another unit's static initialisation.
const StatInfoTable& g_stat_info_at_startup = StatInfo();

// A treatment bit's name, used only in debug lines, and the flag it adds to the infection record.
struct Treatment {
  const char* name;
  int flag;
};

// A std::map is walked in ascending key order, which fixes the order of the debug lines; keys
// sharing a flag (0x8, 0x4000000) are harmless because the flags are ORed.
const std::map<int, Treatment>& TreatmentTable() {
  static const std::map<int, Treatment> table = {
      {QERR_READ_ERR, {"QERR_READ_ERR", 0x20}},
      {QERR_WRITE_ERR, {"QERR_WRITE_ERR", 0x40}},
      {QERR_NOMEMORY, {"QERR_NOMEMORY", 0x10000}},
      {QERR_CRC_ERROR, {"QERR_CRC_ERROR", 0x2000}},
      {QERR_FILE_IS_CURED, {"QERR_FILE_IS_CURED", 0x8}},
      {QERR_TOO_BIG, {"QERR_TOO_BIG", 0x4000000}},
      {QERR_TOO_COMPRESSED, {"QERR_TOO_COMPRESSED", 0x4000000}},
      {QERR_ARCHIVE_LEVEL, {"QERR_ARCHIVE_LEVEL", 0x4000000}},
      {QERR_HAVE_DELETED, {"QERR_HAVE_DELETED", 0x8}},
      {QERR_PASSWORD_ARCHIVE, {"QERR_PASSWORD_ARCHIVE", 0x100}},
      {QERR_UNPACK_ERROR, {"QERR_UNPACK_ERROR", 0x40000}},
  };
  return table;
}

// Marked noreturn so the switch default in LetterToStatName and the failed lookup in
// LetterToInfectionType need no return value after the call.
[[noreturn]] void ThrowUnknownLetter(char letter) {
  throw std::invalid_argument("unknown char code in QUVEXD_RETURN_SHORT_VIRUSES: " +
                              std::string(1, letter));
}

}  // namespace

QxScanStatName QxStatInfo(int& code) {
  (void)g_stat_info_at_startup;
  // The whole value must match: 0x120 (known virus and cured together) has no row, so it logs the
  // error and yields kSS_End even though 0x20 and 0x100 each have one.
  const StatInfoTable& table = StatInfo();
  const auto found = table.find(code);
  if (found != table.end()) return found->second;
  // The line is built only when ERROR logging is on, sparing the string work otherwise.
  if (base::Log.IsErrorEnabled()) {
    const std::string line = "QxStatInfo: can not find daemon code: 0x" + Hex(code);
    base::Log.Write(base::kLogError, line.c_str());
  }
  return mobex::kSS_End;
}

// Example: 0x2001 sets QERR_READ_ERR and QERR_TOO_BIG, giving 0x20 | 0x4000000 = 0x4000020;
// 0x80100 gives only 0x8, since both bits map to it; unnamed bits such as 0x20 add nothing and 0
// gives 0.
int status_to_treatment(int code) {
  const bool debug = base::Log.IsDebugEnabled();
  int result = 0;
  for (const auto& entry : TreatmentTable()) {
    if ((code & entry.first) == 0) continue;
    result |= entry.second.flag;
    if (debug) {
      const std::string line = std::string("add treatment flag: ") + entry.second.name + " (0x" +
                               Hex(entry.second.flag) + ")";
      base::Log.Write(base::kLogDebug, line.c_str());
    }
  }
  if (debug) {
    const std::string line = "status_to_treatment: 0x" + Hex(code) + " -> 0x" + Hex(result);
    base::Log.Write(base::kLogDebug, line.c_str());
  }
  return result;
}

// Accepts the same eight letters as LetterToInfectionType; ReadShortViruses calls this first, so
// an unknown letter throws before that entry is stored in either list.
QxScanStatName LetterToStatName(char letter) {
  switch (letter) {
    case 'K': return mobex::kSS_Infected;
    case 'M': return mobex::kSS_Modification;
    case 'S': return mobex::kSS_Suspicious;
    case 'A': return mobex::kSS_Adware;
    case 'D': return mobex::kSS_Dialers;
    case 'J': return mobex::kSS_Jokes;
    case 'R': return mobex::kSS_Riskware;
    case 'H': return mobex::kSS_Hacktools;
    default: ThrowUnknownLetter(letter);
  }
}

QxInfectionType LetterToInfectionType(char letter) {
  static const std::unordered_map<char, QxInfectionType> table = {
      {'K', mobex::kIT_Virus},   {'M', mobex::kIT_Modification}, {'S', mobex::kIT_Suspicious},
      {'A', mobex::kIT_Adware},  {'D', mobex::kIT_Dialer},       {'J', mobex::kIT_Joke},
      {'R', mobex::kIT_Riskware}, {'H', mobex::kIT_Hacktool},
  };
  // Lookup is case-sensitive: 'k' is not found and throws.
  const auto found = table.find(letter);
  if (found == table.end()) ThrowUnknownLetter(letter);
  return found->second;
}

}  // namespace ipc
}  // namespace quvex
