// The name under which the quarantine store keeps a file.
//
// A data file is named after the original's file name followed by six
// characters that mkstemp makes unique, and its info file after the data
// file followed by "-info". Both must fit the quarantine directory's name
// limit, so a long original name is shortened to leave room for both.
//
// Thread-safety: keeps no state.
#ifndef QUVEX_NSS_POLICY_QUARANTINE_NAME_H_
#define QUVEX_NSS_POLICY_QUARANTINE_NAME_H_

#include <string>

namespace quvex {
namespace nss {

// Characters that mkstemp adds to make a data file name unique.
constexpr int kQuarantineUniqueLength = 6;

// "-info", one function-local static made on first use.
const std::string& QuarantineInfoSuffix();
// data_path + "-info".
std::string QuarantineInfoPath(const std::string& data_path);

// The part of a data file name that comes from the original's file name.
// The name is kept whole when its info file name (name, the unique
// characters and "-info") stays below `limit` (the directory's file-name
// limit); otherwise it is cut to the longest length that does, moved back
// to the start of a UTF-8 character that the cut would split. A limit too
// small for even the unique characters and the suffix gives "".
std::string QuarantineNamePrefix(const std::string& name, int limit);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_QUARANTINE_NAME_H_
