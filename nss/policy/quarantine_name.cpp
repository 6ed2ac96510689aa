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

std::string QuarantineNamePrefix(const std::string& name, int limit) {
  const long added =
      kQuarantineUniqueLength + static_cast<long>(QuarantineInfoSuffix().size());
  // Longest prefix whose info file name is still below the limit.
  const long longest = static_cast<long>(limit) - 1 - added;
  if (longest <= 0) return std::string();
  if (static_cast<long>(name.size()) <= longest) return name;
  return name.substr(0, static_cast<size_t>(longest));
}

}  // namespace nss
}  // namespace quvex
