// The in-memory management file.
#include "fuzz/support/management_file.h"

namespace quvex {
namespace fuzz {

// Each reply runs up to and including its zero byte; trailing bytes with no zero form a last reply
// without one, so "ab\0c" gives "ab\0" and "c", and an empty input gives none.
ManagementFileBuffer::ManagementFileBuffer(const uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  std::size_t start = 0;
  while (start < size) {
    std::size_t end = start;
    while (end < size && bytes[end] != '\0') ++end;
    if (end < size) ++end;  // the reply keeps its zero byte
    m_replies.emplace_back(bytes + start, end - start);
    start = end;
  }
  // m_current is still empty here, so the file reads as empty until the first request is flushed.
  ShowReply();
}

void ManagementFileBuffer::ShowReply() {
  // An empty reply gets null pointers, an empty get area; either way reading restarts at the
  // reply's first byte.
  char* begin = m_current.empty() ? nullptr : &m_current[0];
  setg(begin, begin, begin + m_current.size());
}

ManagementFileBuffer::int_type ManagementFileBuffer::overflow(int_type c) {
  // EOF itself is never stored in the request.
  if (!traits_type::eq_int_type(c, traits_type::eof())) m_pending += traits_type::to_char_type(c);
  return traits_type::not_eof(c);
}

std::streamsize ManagementFileBuffer::xsputn(const char* data, std::streamsize count) {
  m_pending.append(data, static_cast<std::size_t>(count));
  return count;
}

int ManagementFileBuffer::sync() {
  // A flush with nothing written uses up no reply.
  if (m_pending.empty()) return 0;
  m_requests.push_back(m_pending);
  m_pending.clear();
  // The written request is carried out: from now on the file reads as its
  // reply (or as empty, when the input holds no more replies).
  m_current = m_next < m_replies.size() ? m_replies[m_next] : std::string();
  ++m_next;
  ShowReply();
  return 0;
}

ManagementFileBuffer::pos_type ManagementFileBuffer::seekoff(off_type offset,
                                                             std::ios_base::seekdir direction,
                                                             std::ios_base::openmode which) {
  // Only a seek to offset 0 from the beginning succeeds; any other returns -1, the stream's
  // failure value.
  if (offset != 0 || direction != std::ios_base::beg) return pos_type(off_type(-1));
  return seekpos(pos_type(0), which);
}

ManagementFileBuffer::pos_type ManagementFileBuffer::seekpos(pos_type position,
                                                             std::ios_base::openmode which) {
  if (position != pos_type(0)) return pos_type(off_type(-1));
  // Only the read side is reset; writes have no position, they append to m_pending.
  if (which & std::ios_base::in) ShowReply();
  return position;
}

// The base is built without a buffer because m_buffer is constructed after it; the buffer is
// attached once it exists.
ManagementFile::ManagementFile(const uint8_t* data, std::size_t size)
    : std::iostream(nullptr), m_buffer(data, size) {
  rdbuf(&m_buffer);
}

}  // namespace fuzz
}  // namespace quvex
