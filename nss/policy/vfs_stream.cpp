// VfsStream: a management file reopened after every failed exchange.
#include "nss/policy/vfs_stream.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "nss/policy/vfs_exchange.h"

namespace quvex {
namespace nss {

// A management request is carried out when NSS receives it, and some are
// not to be carried out twice (changeEventEpoch opens an epoch each time).
// std::filebuf leaves the bytes of a failed write in its buffer, and the
// rewind after the failure, or the close, would write them again unasked:
// the buffer forgets them instead, so a failed request reaches NSS at most
// once, by the write that reported the failure.
VfsStream::RequestBuffer::int_type VfsStream::RequestBuffer::overflow(
    int_type c) {
  const int_type result = std::filebuf::overflow(c);
  if (traits_type::eq_int_type(result, traits_type::eof())) {
    pbump(static_cast<int>(pbase() - pptr()));
  }
  return result;
}

VfsStream::VfsStream(std::string file_name)
    : m_file_name(std::move(file_name)), m_stream(&m_buffer) {}

bool VfsStream::Open() {
  if (m_buffer.is_open()) return true;
  m_stream.clear();
  return m_buffer.open(m_file_name.c_str(),
                       std::ios::in | std::ios::out | std::ios::binary) !=
         nullptr;
}

void VfsStream::Close() {
  if (m_buffer.is_open()) m_buffer.close();
  m_stream.clear();
}

void VfsStream::Exchange(const std::string& request, VfsReply* reply) {
  if (!Open()) {
    throw std::domain_error("error with VFS communication: can`t open " +
                            m_file_name + ": " + std::strerror(errno));
  }
  try {
    RunVfsExchange(m_stream, request, reply);
  } catch (...) {
    Close();
    throw;
  }
}

}  // namespace nss
}  // namespace quvex
