// The meaning of quvexd's result codes and short-virus letters inside the system.
//
// quvexd answers each scan with a 32-bit result code whose bits say what it found
// and what went wrong, and, on request, with a short virus list in which every
// name carries a one-letter kind. These fixed tables map those values onto:
//  - the statistics counters that the daemon keeps and sends to the agent
//    (QxStatInfo for a whole code value, LetterToStatName for a letter);
//  - the treatment flags of the infection records (status_to_treatment);
//  - the infection kind of the infection records (LetterToInfectionType).
//
// Thread-safety: all four functions may be called from any thread at once. The
// QxStatInfo table is complete before main() starts; the other tables are built
// exactly once on first use (function-local statics) and only read afterwards.
#ifndef QUVEX_IPC_PROTOCOLS_SCAN_RESULT_CODES_H_
#define QUVEX_IPC_PROTOCOLS_SCAN_RESULT_CODES_H_

#include <cstdint>

namespace quvex {
namespace mobex {

// Statistics counter numbers (codes 0 to 44; kSS_End counts nowhere).
enum QxScanStatName : int32_t {
  kSS_CheckedInPeriod = 0,  // files checked in the export period
  kSS_Infected = 1,         // known virus (bit 0x20, letter K)
  kSS_Modification = 2,     // bit 0x80, letter M
  kSS_Suspicious = 3,       // bit 0x40, letter S
  kSS_Cured = 4,            // bit 0x100
  kSS_Deleted = 5,          // bit 0x80000
  kSS_Skipped = 7,          // objects the scanning daemon skipped
  kSS_ArchiveLimit = 8,     // objects beyond an archive limit
  kSS_DaemonError = 9,      // scanning-daemon errors
  kSS_ReadError = 10,       // bit 0x1
  kSS_WriteError = 11,      // bit 0x2
  kSS_Adware = 12,          // bit 0x400000, letter A
  kSS_Dialers = 13,         // bit 0x800000, letter D
  kSS_Jokes = 14,           // bit 0x1000000, letter J
  kSS_Riskware = 15,        // bit 0x2000000, letter R
  kSS_Hacktools = 16,       // bit 0x4000000, letter H
  kSS_BytesChecked = 17,    // sum of the checked files' sizes
  kSS_FilesChecked = 18,    // files checked
  kSS_End = 45              // no counter
};

// Infection kind sent with every infection record (3 is not used).
enum QxInfectionType : int32_t {
  kIT_Virus = 1,         // K
  kIT_Modification = 2,  // M
  kIT_Suspicious = 4,    // S
  kIT_Adware = 5,        // A
  kIT_Dialer = 6,        // D
  kIT_Joke = 7,          // J
  kIT_Riskware = 8,      // R
  kIT_Hacktool = 9       // H
};

}  // namespace mobex

namespace ipc {

// Named result bits.
constexpr int32_t QERR_READ_ERR = 0x1;
constexpr int32_t QERR_WRITE_ERR = 0x2;
constexpr int32_t QERR_NOMEMORY = 0x4;
constexpr int32_t QERR_CRC_ERROR = 0x8;
constexpr int32_t QERR_FILE_IS_CURED = 0x100;
constexpr int32_t QERR_TOO_BIG = 0x2000;
constexpr int32_t QERR_TOO_COMPRESSED = 0x4000;
constexpr int32_t QERR_ARCHIVE_LEVEL = 0x40000;
constexpr int32_t QERR_HAVE_DELETED = 0x80000;
constexpr int32_t QERR_PASSWORD_ARCHIVE = 0x10000000;
constexpr int32_t QERR_UNPACK_ERROR = 0x20000000;

// Bits without a name that callers test.
constexpr int32_t kResultKnownVirus = 0x20;  // infected with a known virus
constexpr int32_t kResultClean = 0x100000;   // alone: checked, nothing found

// The counter of exactly this code value (a whole-value lookup, not a bit test).
// A code that is not listed logs "QxStatInfo: can not find daemon code: 0x" +
// the code in lower-case hexadecimal at ERROR on the main log and gives kSS_End.
// 0 and 0x100000 give kSS_End without a log line.
mobex::QxScanStatName QxStatInfo(int& code);

// The treatment flags of every named bit of the code, ORed together.
int status_to_treatment(int code);

// The kind letters K, M, S, A, D, J, R, H (upper case, compared exactly). Any
// other byte throws std::invalid_argument
// "unknown char code in QUVEXD_RETURN_SHORT_VIRUSES: " + the byte.
mobex::QxScanStatName LetterToStatName(char letter);
mobex::QxInfectionType LetterToInfectionType(char letter);

}  // namespace ipc
}  // namespace quvex

#endif  // QUVEX_IPC_PROTOCOLS_SCAN_RESULT_CODES_H_
