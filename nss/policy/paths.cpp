// The scanning scope's prefix tests.
#include "nss/policy/paths.h"

#include <cstring>

#include "base/qx_log.h"
#include "nss/policy/check_request.h"
#include "nss/policy/conf_holder.h"

namespace quvex {
namespace nss {

namespace {

// Compares raw bytes, so a prefix longer than the text never matches and an empty prefix matches
// every text, an empty one included.
bool HasPrefix(const char* text, std::size_t length,
               const std::string& prefix) {
  return prefix.size() <= length &&
         std::memcmp(text, prefix.data(), prefix.size()) == 0;
}

void Debug(const std::string& line) {
  base::Log.Write(base::kLogDebug, line.c_str());
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

bool IsInSet(const char* path, const std::vector<std::string>& set) {
  const std::size_t length = std::strlen(path);
  for (const std::string& entry : set) {
    // The level is read again for each entry, so the check lines follow a change of the level made
    // while the loop runs.
    const bool debug = base::Log.IsDebugEnabled();
    if (debug) Debug(std::string("IsInSet: check ") + path + " and " + entry);
    if (HasPrefix(path, length, entry)) {
      if (debug) Debug(std::string("Match [") + path + "] with " + entry);
      return true;
    }
  }
  return false;
}

bool IsExcluded(const std::string& path, const ConfHolder& conf) {
  const std::string& mount = conf.m_nss_volumes_mount_dir;
  // A path not below the mount directory lies outside the scope and counts as excluded.
  if (!HasPrefix(path.c_str(), path.size(), mount)) return true;

  // Slashes after the mount prefix are skipped: with mount "/media/nss/", "/media/nss//VOL1/f"
  // gives "VOL1/f", and a path equal to the mount gives an empty string.
  const std::string::size_type start =
      path.find_first_not_of('/', mount.size());
  const std::string rel =
      start == std::string::npos ? std::string() : path.substr(start);

  const std::vector<std::string>& volumes = conf.m_protected_volumes;
  // An empty volume list skips this test, so every volume counts as protected.
  if (!volumes.empty()) {
    bool on_protected = false;
    for (const std::string& volume : volumes) {
      if (HasPrefix(rel.c_str(), rel.size(), volume)) {
        on_protected = true;
        break;
      }
    }
    if (!on_protected) {
      if (base::Log.IsDebugEnabled()) {
        Debug("Can`t find [" + rel +
              "] in protected volumes: " + Joined(volumes));
      }
      return true;
    }
  }

  // Inclusion is tested first, so a matching included entry keeps the path in scope even when an
  // excluded entry matches too.
  if (IsInSet(rel.c_str(), conf.m_included_paths)) return false;
  return IsInSet(rel.c_str(), conf.m_excluded_paths);
}

bool SkippedAsExcluded(const CheckRequest& request, const ConfHolder& conf) {
  if (!IsExcluded(request.m_filename, conf)) return false;
  // The line is built only when INFO is enabled.
  if (base::Log.IsInfoEnabled()) {
    const std::string line = request.Describe() + " in ExcludedPaths -> skip check";
    base::Log.Write(base::kLogInfo, line.c_str());
  }
  return true;
}

}  // namespace nss
}  // namespace quvex
