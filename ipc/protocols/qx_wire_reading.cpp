// Checked reading of peer-announced counts and byte runs.
#include "ipc/protocols/qx_wire_reading.h"

#include <algorithm>
#include <stdexcept>

#include "ipc/sessions/qx_pdu.h"

namespace quvex {
namespace ipc {

std::size_t ReserveAhead(int32_t count) {
  if (count <= 0) return 0;
  return std::min(static_cast<std::size_t>(count), kMaxReserveAhead);
}

int32_t GetCount(QxPDU* unit, const char* error_text) {
  const int32_t count = unit->GetInt32();
  if (count < 0) throw std::domain_error(error_text);
  return count;
}

int32_t GetCount(QxPDU* unit, const char* error_text, int32_t max_count) {
  const int32_t count = GetCount(unit, error_text);
  if (count > max_count) {
    throw std::domain_error(std::string(error_text) + " (" + std::to_string(count) + " is more than " +
                            std::to_string(max_count) + ")");
  }
  return count;
}

void GetChunked(QxPDU* unit, int32_t length, std::string& out) {
  out.clear();
  if (length <= 0) return;
  const std::size_t total = static_cast<std::size_t>(length);
  // Grow with the bytes that really arrive: a peer announcing 2 GiB and
  // sending 10 bytes costs one chunk, not 2 GiB.
  out.reserve(std::min(total, kReceiveChunk));
  while (out.size() < total) {
    const std::size_t done = out.size();
    const std::size_t chunk = std::min(total - done, kReceiveChunk);
    out.resize(done + chunk);
    try {
      unit->GetBuffer(&out[done], static_cast<int>(chunk));
    } catch (...) {
      out.resize(done);
      throw;
    }
  }
}

}  // namespace ipc
}  // namespace quvex
