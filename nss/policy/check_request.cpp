// CheckRequest: construction checks and the size filter of the collectors.
#include "nss/policy/check_request.h"

#include <cstring>
#include <stdexcept>

#include <boost/numeric/conversion/cast.hpp>

namespace quvex {
namespace nss {

CheckRequest::CheckRequest(const std::string& filename, uint64_t size,
                           const std::string& modifier)
    : m_filename(filename), m_modifier(modifier), m_size(size) {
  // The empty test comes first, so filename[0] is never read from an empty string; the members are
  // already copied when this throws.
  if (filename.empty() || filename[0] != '/') {
    throw std::invalid_argument("CheckRequest: wrong filename '" + filename +
                                "'");
  }
}

bool CheckRequest::IsSkippedBySize(int64_t limit) const {
  // An empty file is skipped even with no limit: size 0 and limit 0 give true.
  if (m_size == 0) return true;
  if (limit == 0) return false;
  // numeric_cast throws instead of wrapping, so a huge size never compares as negative; size 10
  // with limit 10 gives false.
  return boost::numeric_cast<int64_t>(m_size) > limit;
}

std::string CheckRequest::Describe(const char* then) const { return Describe(m_filename, m_size, then); }

std::string CheckRequest::Describe(const std::string& path, uint64_t size, const char* then) {
  const std::string shown_size = std::to_string(size);
  std::string text;
  // The 8 extra bytes hold '[' and "] size=", so the appends below need no reallocation.
  text.reserve(path.size() + shown_size.size() + std::strlen(then) + 8);
  text += '[';
  text += path;
  text += "] size=";
  text += shown_size;
  text += then;
  return text;
}

}  // namespace nss
}  // namespace quvex
