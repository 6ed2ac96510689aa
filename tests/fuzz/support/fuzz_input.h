// Taking a fuzz input apart: leading bytes that choose how the reader is set
// up, then the bytes the peer sends.
//
// Thread-safety: a value used by one thread.
#ifndef QUVEX_TESTS_FUZZ_SUPPORT_FUZZ_INPUT_H_
#define QUVEX_TESTS_FUZZ_SUPPORT_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quvex {
namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  // The next byte, 0 once the input is used up.
  uint8_t TakeByte() {
    if (m_size == 0) return 0;
    --m_size;
    return *m_data++;
  }
  // A length byte, then up to that many bytes (fewer when the input ends).
  std::string TakeChunk() {
    std::size_t length = TakeByte();
    if (length > m_size) length = m_size;
    std::string chunk(reinterpret_cast<const char*>(m_data), length);
    m_data += length;
    m_size -= length;
    return chunk;
  }
  // Everything not taken yet.
  const uint8_t* RestData() const { return m_data; }
  std::size_t RestSize() const { return m_size; }
  std::string RestText() const { return std::string(reinterpret_cast<const char*>(m_data), m_size); }
  // The rest cut at every zero byte: a command line's arguments (none for
  // an empty rest).
  std::vector<std::string> RestSplitAtZero() const {
    if (m_size == 0) return {};
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < m_size; ++i) {
      if (m_data[i] == 0) {
        parts.emplace_back();
      } else {
        parts.back() += static_cast<char>(m_data[i]);
      }
    }
    return parts;
  }

 private:
  const uint8_t* m_data;
  std::size_t m_size;
};

}  // namespace fuzz
}  // namespace quvex

#endif  // QUVEX_TESTS_FUZZ_SUPPORT_FUZZ_INPUT_H_
