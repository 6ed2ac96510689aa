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
// reading takes every separator, or by their own separators.
std::string JoinedFrom(const NssName& name, size_t first, bool own_separators = false) {
  std::string joined;
  for (size_t i = first; i < name.ComponentCount(); ++i) {
    if (i > first) joined += own_separators ? name.SeparatorBefore(i) : '/';
    joined += name.Component(i);
  }
  return joined;
}

// Leading separators name the volume's top however many there are: the
// first component a reading keeps.
size_t FirstKept(const NssName& name) {
  size_t first = 0;
  while (first + 1 < name.ComponentCount() && name.Component(first).empty()) ++first;
  return first;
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
  return JoinVolumePath(volume_path, JoinedFrom(*this, FirstKept(*this)));
}

bool NssName::ReadsAs(const std::string& volume_path, const std::string& path) const {
  if (LeavesVolume()) return false;
  // Each backslash between the kept components may be read either way, a
  // slash one way only.
  const std::string listed = JoinedFrom(*this, FirstKept(*this), true);
  const std::string start = JoinVolumePath(volume_path, std::string());
  if (path.size() != start.size() + listed.size() || path.compare(0, start.size(), start) != 0) return false;
  for (size_t i = 0; i < listed.size(); ++i) {
    const char c = path[start.size() + i];
    if (c != listed[i] && !(listed[i] == '\\' && c == '/')) return false;
  }
  return true;
}

std::string JoinVolumePath(const std::string& volume_path, const std::string& relative) {
  const size_t base_end = volume_path.find_last_not_of('/');
  const std::string base =
      base_end == std::string::npos ? std::string() : volume_path.substr(0, base_end + 1);
  return base + "/" + relative;
}

}  // namespace nss
}  // namespace quvex
