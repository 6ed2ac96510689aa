// AgentRecordFile: one appended line per served exchange.
#include "agent_record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/qx_exception.h"
#include "base/qx_log.h"

namespace quvex {
namespace agent {

AgentRecordFile::AgentRecordFile(const std::string& path) : m_fd(-1) {
  // An empty path leaves m_fd at -1, which turns every Write into a no-op.
  if (path.empty()) return;
  // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
  m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (m_fd < 0) throw base::QxSystemError("open record file " + path, errno);
}

AgentRecordFile::~AgentRecordFile() {
  // Only a descriptor that was actually opened is closed. Copying is deleted, so no second object
  // can close it again.
  if (m_fd >= 0) ::close(m_fd);
}

void AgentRecordFile::Write(const std::string& line) {
  if (m_fd < 0) return;
  // The newline is joined to the line first so that both go out in a single write call.
  const std::string record = line + "\n";
  // O_APPEND makes each write land whole at the end; a short write to a
  // regular file only happens when the disk is full.
  const ssize_t written = ::write(m_fd, record.data(), record.size());
  if (written != static_cast<ssize_t>(record.size()) &&
      base::Log.IsErrorEnabled()) {
    base::Log.Write(
        base::kLogError,
        ("agent: cannot record an exchange: " +
         std::string(written < 0 ? std::strerror(errno) : "short write"))
            .c_str());
  }
}

std::string AgentRecordFile::Quote(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // The unsigned copy is needed for the range test because char may be signed. Bytes from 0x80
    // upward pass through unchanged.
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escape[5];
          // The buffer holds the four characters of \xNN plus the terminator. Example: byte 0x01
          // becomes \x01, and the text say "hi" becomes "say \"hi\"".
          std::snprintf(escape, sizeof(escape), "\\x%02x", byte);
          quoted += escape;
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace agent
}  // namespace quvex
