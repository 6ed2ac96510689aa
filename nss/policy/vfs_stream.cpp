// VfsStream: a management file reopened after every failed exchange.
#include "nss/policy/vfs_stream.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "nss/policy/vfs_exchange.h"

namespace quvex {
namespace nss {

VfsStream::VfsStream(std::string file_name)
    : m_file_name(std::move(file_name)) {}

bool VfsStream::Open() {
  if (m_stream.is_open()) return true;
  m_stream.clear();
  m_stream.open(m_file_name.c_str(),
                std::ios::in | std::ios::out | std::ios::binary);
  return m_stream.is_open();
}

void VfsStream::Close() {
  if (m_stream.is_open()) m_stream.close();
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
