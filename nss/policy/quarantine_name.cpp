// Quarantine file names: the info suffix and the shortening of long names.
#include "nss/policy/quarantine_name.h"

namespace quvex {
namespace nss {

const std::string& QuarantineInfoSuffix() {
  static const std::string suffix("-info");
  return suffix;
}

std::string QuarantineInfoPath(const std::string& data_path) {
  return data_path + QuarantineInfoSuffix();
}

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes of the UTF-8 sequence that `lead` starts; 0 for a byte no sequence
// starts with.
size_t SequenceLength(char lead) {
  const unsigned char c = static_cast<unsigned char>(lead);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Moves a cut at `length` back to the start of a UTF-8 character that it
// would split. Bytes that do not form a character are cut where they fall:
// the name is not UTF-8 there, and backing up further would only lose them.
size_t CharacterBoundary(const std::string& name, size_t length) {
  if (length == 0 || length >= name.size() || !IsContinuationByte(name[length])) {
    return length;
  }
  size_t start = length;
  while (start > 0 && length - start < 3 && IsContinuationByte(name[start - 1])) --start;
  if (start == 0) return length;
  --start;  // the byte before the continuation bytes: their lead, if any
  const size_t needed = SequenceLength(name[start]);
  return needed > length - start ? start : length;
}

}  // namespace

std::string QuarantineNamePrefix(const std::string& name, int limit) {
  const long added =
      kQuarantineUniqueLength + static_cast<long>(QuarantineInfoSuffix().size());
  // Longest prefix whose info file name is still below the limit.
  const long longest = static_cast<long>(limit) - 1 - added;
  if (longest <= 0) return std::string();
  if (static_cast<long>(name.size()) <= longest) return name;
  return name.substr(0, CharacterBoundary(name, static_cast<size_t>(longest)));
}

}  // namespace nss
}  // namespace quvex
