// NssName: the split of a listed name, and its first reading's path.
#include "nss/daemon/nss_name.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quvex {
namespace nss {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The components of `name` from `first` on, joined by '/' as the first
// reading takes every separator.
std::string JoinedFrom(const NssName& name, size_t first) {
  std::string joined;
  for (size_t i = first; i < name.ComponentCount(); ++i) {
    if (i > first) joined += '/';
    joined += name.Component(i);
  }
  return joined;
}

}  // namespace

NssName::NssName(const std::string& listed) {
  char separator = '\\';
  size_t begin = 0;
  if (!listed.empty() && IsSeparator(listed[0])) {
    rooted = true;
    separator = listed[0];
    begin = 1;
  }
  for (;;) {
    size_t end = begin;
    while (end < listed.size() && !IsSeparator(listed[end])) ++end;
    std::string component = listed.substr(begin, end - begin);
    if (end == listed.size()) {
      leaf = std::move(component);
      leaf_separator = separator;
      return;
    }
    directories.push_back(std::move(component));
    separators.push_back(separator);
    separator = listed[end];
    begin = end + 1;
  }
}

const std::string& NssName::Component(size_t i) const {
  return i < directories.size() ? directories[i] : leaf;
}

char NssName::SeparatorBefore(size_t i) const {
  return i < separators.size() ? separators[i] : leaf_separator;
}

bool NssName::HoldsBackslash() const {
  // The separator before the first component stands between none.
  for (size_t i = 1; i < ComponentCount(); ++i) {
    if (SeparatorBefore(i) == '\\') return true;
  }
  return false;
}

bool NssName::LeavesVolume() const {
  return !rooted || leaf == ".." ||
         std::find(directories.begin(), directories.end(), "..") != directories.end();
}

std::string NssName::FirstReadingPath(const std::string& volume_path) const {
  if (LeavesVolume()) {
    // The name as the first reading takes it, whatever it leads to.
    throw std::invalid_argument("wrong file name '" + std::string(rooted ? "/" : "") +
                                JoinedFrom(*this, 0) + "': outside the volume");
  }
  // Leading separators name the volume's top however many there are.
  size_t first = 0;
  while (first + 1 < ComponentCount() && Component(first).empty()) ++first;
  return JoinVolumePath(volume_path, JoinedFrom(*this, first));
}

std::string JoinVolumePath(const std::string& volume_path, const std::string& relative) {
  const size_t base_end = volume_path.find_last_not_of('/');
  const std::string base =
      base_end == std::string::npos ? std::string() : volume_path.substr(0, base_end + 1);
  return base + "/" + relative;
}

}  // namespace nss
}  // namespace quvex
